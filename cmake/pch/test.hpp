// Precompiled for every test: the library set, threads and streams, and GoogleTest.
#pragma once
#include "lib.hpp"

#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

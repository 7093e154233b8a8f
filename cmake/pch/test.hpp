// Precompiled for every test: the library set, threads and GoogleTest.
#pragma once
#include "lib.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// JSON for the whole program: the strict reader (value.hpp), the writer (writer.hpp) and
// the binding of C++ values and records (bind.hpp).
#pragma once

#include "lib/json/bind.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"

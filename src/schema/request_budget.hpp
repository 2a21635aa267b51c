#pragma once
// Older include name of the request schema budget; new code includes schema/budget.hpp.
#include "schema/budget.hpp"

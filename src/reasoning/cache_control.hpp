#pragma once
// Kept for the builders that name the prompt-cache module by its former header.
#include "reasoning/cache.hpp"

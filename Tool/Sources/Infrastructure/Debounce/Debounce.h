// The debouncers and throttlers in one include.
#pragma once

#include "Debounce/DebounceFunction.h"
#include "Debounce/DebounceRunner.h"
#include "Debounce/ThrottleFunction.h"
#include "Debounce/ThrottleRunner.h"

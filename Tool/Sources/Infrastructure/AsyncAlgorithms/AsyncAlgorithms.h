// The asynchronous-stream helpers in one include.
#pragma once

#include "AsyncAlgorithms/AsyncPassthroughSubject.h"
#include "AsyncAlgorithms/DebounceSequence.h"
#include "AsyncAlgorithms/MergeSequence.h"

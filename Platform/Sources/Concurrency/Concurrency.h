// The whole concurrency layer in one include.
#pragma once

#include "Concurrency/AsyncResult.h"
#include "Concurrency/Cancellation.h"
#include "Concurrency/Channel.h"
#include "Concurrency/Clock.h"
#include "Concurrency/Executor.h"
#include "Concurrency/Sleep.h"
#include "Concurrency/Spawn.h"
#include "Concurrency/Task.h"

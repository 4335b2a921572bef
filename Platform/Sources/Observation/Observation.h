// The whole observation layer in one include.
#pragma once

#include "Observation/Published.h"
#include "Observation/Subject.h"
#include "Observation/Subscription.h"

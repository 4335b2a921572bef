// The dependency values in one include.
#pragma once

#include "Dependencies/AppActivationDependencies.h"
#include "Dependencies/DependencyValues.h"
#include "Dependencies/Unimplemented.h"

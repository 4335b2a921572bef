// The reducer-and-store architecture in one include.
#pragma once

#include "ComposableStore/Effect.h"
#include "ComposableStore/EffectID.h"
#include "ComposableStore/Store.h"

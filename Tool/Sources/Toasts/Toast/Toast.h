// Toasts in one include.
#pragma once

#include "Toast/DisplayText.h"
#include "Toast/ToastController.h"
#include "Toast/ToastDependencies.h"
#include "Toast/ToastReducer.h"

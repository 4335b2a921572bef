// The toast views in one include.
#pragma once

#include "ToastViews/NotificationView.h"
#include "ToastViews/SymbolView.h"
#include "ToastViews/ToastColors.h"
#include "ToastViews/ToastEnvironment.h"

// The Accessibility layer in one include.
#pragma once

#include "Accessibility/AXBackend.h"
#include "Accessibility/AXBusBackend.h"
#include "Accessibility/AXElementTree.h"
#include "Accessibility/AXError.h"
#include "Accessibility/AXObserver.h"
#include "Accessibility/AXTreePublication.h"
#include "Accessibility/AXTrust.h"
#include "Accessibility/AXUIElement.h"
#include "Accessibility/AXValue.h"

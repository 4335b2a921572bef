// The XcodeKit layer in one include: buffers, commands and invocations, the extension's runtime, the
// editor's host, and the protocol between the two (XcodeKitProtocol.h states it).
#pragma once

#include "XcodeKit/SourceEditorCommand.h"
#include "XcodeKit/SourceEditorExtensionHost.h"
#include "XcodeKit/SourceEditorExtensionRuntime.h"
#include "XcodeKit/SourceTextBuffer.h"
#include "XcodeKit/XcodeKitProtocol.h"

// Built only into the scripted copy of the host app (TARVIX_HOST_APP_TEST_HOOKS: the end-to-end test's
// and the scripted demo's), never into the product: one line on standard output for each thing a
// person would see change (the status text, the overlay, the reset's alert, the end of the start-up
// action), and commands on standard input, one a line:
//
//   press <title>   clicks the main window's button with that title, as a user's click would
//   render <file>   writes the window as shown into that PNG, then says "rendered <file>"
//   quit            quits the app; so does the end of standard input
//
// The copy finds its tools as the product does, in the platform's tools folder beside its bundle.
#pragma once

#include "Concurrency/Concurrency.h"
#include "HostApp/ContentModel.h"
#include "HostApp/GuideModel.h"

#include <memory>

class QMainWindow;

namespace tarvix::testhooks {

/// Before the window is shown, so that the first start-up action's changes are reported.
void install(QMainWindow& window, std::shared_ptr<ContentModel> content, std::shared_ptr<GuideModel> guide);

/// Prints "start-up done" once the start-up action's launch-agent and key-binding steps have ended.
void reportWhenDone(TaskHandle<void> startUp);

}  // namespace tarvix::testhooks

// Qt's message handler that feeds the log sink, then Qt's previous handler.
#include "MainRunLoop/QtMessages.h"

#include "Foundation/LogSink.h"

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstring>
#include <string>

namespace tarvix {
namespace {

std::atomic<QtMessageHandler> previousHandler{nullptr};

LogLevel levelOf(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return LogLevel::debug;
    case QtInfoMsg:
      return LogLevel::info;
    case QtWarningMsg:
    case QtCriticalMsg:
    case QtFatalMsg:
      return LogLevel::error;
  }
  return LogLevel::error;
}

void handleQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  std::string text;
  // Qt's logging categories other than its default one say which part of Qt spoke.
  if (context.category && std::strcmp(context.category, "default") != 0) {
    text = std::string(context.category) + ": ";
  }
  text += message.toStdString();
  logToSink(levelOf(type), "Qt", text);
  if (const QtMessageHandler previous = previousHandler.load()) previous(type, context, message);
}

}  // namespace

void forwardQtMessagesToLog() {
  const QtMessageHandler previous = qInstallMessageHandler(handleQtMessage);
  if (previous != handleQtMessage) previousHandler.store(previous);
}

}  // namespace tarvix

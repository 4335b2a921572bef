# Sourced by the stand-ins: one line per run in $MACTOOLS_LOG, when it is set.
mactools_log() {
  if [ -n "${MACTOOLS_LOG:-}" ]; then
    printf '%s\n' "$*" >> "$MACTOOLS_LOG"
  fi
}

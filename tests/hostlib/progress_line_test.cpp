/* The progress line: what it shows for a state of the work. */
#include <gtest/gtest.h>

#include "progress_bar.h"

namespace {

ProgressState stateOf(int64_t done, int64_t total, double audioSeconds, int filesDone, int files) {
  ProgressState state;
  state.label = "encoding";
  state.done = done;
  state.total = total;
  state.audioSeconds = audioSeconds;
  state.filesDone = filesDone;
  state.fileCount = files;
  return state;
}

TEST(ProgressLine, ShowsPercentElapsedLeftAndSpeedAndFilesOfABatch) {
  const struct {
    ProgressState state;
    double elapsed;
    const char *line;
  } cases[] = {
      {stateOf(250, 1000, 30.0, 0, 1), 2.0,
       "encoding [####............]  25.0% 0:02 elapsed, 0:06 left, 15.0x"},
      {stateOf(1000, 1000, 3600.0, 0, 1), 65.0,
       "encoding [################] 100.0% 1:05 elapsed, 0:00 left, 55.4x"},
      {stateOf(500, 1000, 7200.0, 3, 40), 3700.0,
       "encoding 3/40 files [########........]  50.0% 1:01:40 elapsed, 1:01:40 left, 1.9x"},
      /* Too early to guess: no time left, no speed. */
      {stateOf(10, 1000, 1.0, 0, 1), 0.1,
       "encoding [................]   1.0% 0:00 elapsed, --:-- left"},
      /* Total unknown: time and speed only. */
      {stateOf(10, 0, 20.0, 0, 1), 1.0, "encoding 0:01 elapsed, 20.0x"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.line, progressLineText(c.state, c.elapsed));
}

} // namespace

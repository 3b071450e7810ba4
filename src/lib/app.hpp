#pragma once

namespace harmonela {

// Starts the application and returns its exit status when it ends.
// argc/argv are only looked at by test builds (WebDriver automation).
int run(int argc, char** argv);

}  // namespace harmonela

#pragma once
#include "runtime/app_dirs.hpp"
#include "runtime/events.hpp"

namespace harmonela {

// What every host service gets at registration.
struct ServiceContext {
  AppDirs dirs;
  EventHub* events = nullptr;
};

}  // namespace harmonela

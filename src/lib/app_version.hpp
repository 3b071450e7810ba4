#pragma once
// The application's version. Its one definition is linked into each
// executable rather than compiled into the library, so that the same build
// can link the program as another version (the update tests make their
// "newer" release this way).
namespace harmonela {
const char* app_version();
}  // namespace harmonela

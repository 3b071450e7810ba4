/* Another X client that holds a passive grab of a media key, as a desktop's
 * own media-key daemon does. Prints "ready" once the grab is in place, then
 * "press" for every press it receives, until it is ended.
 *
 *   hold_media_key XF86AudioPlay
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <stdio.h>

static int failed = 0;

static int on_error(Display* dpy, XErrorEvent* e) {
  (void)dpy;
  if (e->error_code == BadAccess) failed = 1;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: hold_media_key KEYSYM\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "hold_media_key: no display\n");
    return 1;
  }
  KeySym keysym = XStringToKeysym(argv[1]);
  if (keysym == NoSymbol) {
    fprintf(stderr, "hold_media_key: unknown key %s\n", argv[1]);
    return 2;
  }
  XSetErrorHandler(on_error);
  Window root = DefaultRootWindow(dpy);
  int min_code = 0, max_code = 0, grabbed = 0;
  XDisplayKeycodes(dpy, &min_code, &max_code);
  for (int code = min_code; code <= max_code; ++code) {
    if (XkbKeycodeToKeysym(dpy, (KeyCode)code, 0, 0) != keysym) continue;
    XGrabKey(dpy, code, 0, root, False, GrabModeAsync, GrabModeAsync);
    ++grabbed;
  }
  XSync(dpy, False);
  if (!grabbed || failed) {
    fprintf(stderr, "hold_media_key: could not grab %s\n", argv[1]);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == KeyPress) {
      printf("press\n");
      fflush(stdout);
    }
  }
}

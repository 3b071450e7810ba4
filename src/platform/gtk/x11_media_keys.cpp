#include "platform/gtk/x11_media_keys.hpp"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <string>

namespace harmonela {
namespace {

struct KeyName {
  KeySym keysym;
  MediaKey key;
  const char* name;
};

constexpr KeyName kKeysyms[] = {
    {XF86XK_AudioPlay, MediaKey::PlayPause, "XF86AudioPlay"},
    {XF86XK_AudioNext, MediaKey::Next, "XF86AudioNext"},
    {XF86XK_AudioPrev, MediaKey::Previous, "XF86AudioPrev"},
};

constexpr unsigned kModifierBits = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask |
                                   Mod4Mask | Mod5Mask;

// The modifier bit NumLock sets on this keyboard (usually Mod2), or 0.
unsigned num_lock_mask(Display* dpy) {
  KeyCode num_lock = XKeysymToKeycode(dpy, XK_Num_Lock);
  if (num_lock == 0) return 0;
  unsigned mask = 0;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return 0;
  for (int mod = 0; mod < 8; ++mod)
    for (int i = 0; i < map->max_keypermod; ++i)
      if (map->modifiermap[mod * map->max_keypermod + i] == num_lock) mask |= 1u << mod;
  XFreeModifiermap(map);
  return mask;
}

// Every keycode whose unshifted symbol is the key: a keyboard map may give one
// symbol two keycodes (play/pause and "play CD" both read XF86AudioPlay).
std::vector<unsigned> keycodes_of(Display* dpy, KeySym keysym) {
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(dpy, &min_code, &max_code);
  std::vector<unsigned> codes;
  for (int code = min_code; code <= max_code; ++code) {
    // Keycode 0 is never in the range: grabbing it would grab every key.
    if (code > 0 && XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), 0, 0) == keysym)
      codes.push_back(static_cast<unsigned>(code));
  }
  return codes;
}

GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* e = static_cast<XEvent*>(xevent);
  if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
  bool ours = static_cast<X11MediaKeys*>(self)->on_key_event(e->xkey.keycode, e->xkey.state, e->type == KeyPress);
  return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

}  // namespace

X11MediaKeys::~X11MediaKeys() {
  if (root_) gdk_window_remove_filter(static_cast<GdkWindow*>(root_), filter, this);
}

Result<void> X11MediaKeys::grab() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return make_error("teclas de mídia: sem captura global nesta tela");
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  Window root = DefaultRootWindow(dpy);

  // A held key then repeats as presses alone, without a release between them.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(dpy, True, &detectable);

  // Caps Lock and Num Lock change the modifier state too; without grabs for
  // those states a key would not be caught while either is on.
  lock_states_ = LockMask | num_lock_mask(dpy);
  std::vector<unsigned> states;
  for (unsigned s : {0u, static_cast<unsigned>(LockMask), lock_states_ & ~LockMask, lock_states_})
    if (std::find(states.begin(), states.end(), s) == states.end()) states.push_back(s);

  std::string missed;
  for (const KeyName& k : kKeysyms) {
    std::vector<unsigned> codes = keycodes_of(dpy, k.keysym);
    if (codes.empty()) missed += std::string(missed.empty() ? "" : ", ") + k.name + " (sem tecla)";
    for (unsigned code : codes) {
      // A key grabbed by another program fails with an asynchronous BadAccess,
      // which GDK would treat as fatal: trap it, and wait for the answer.
      gdk_x11_display_error_trap_push(display);
      for (unsigned s : states) XGrabKey(dpy, static_cast<int>(code), s, root, False, GrabModeAsync, GrabModeAsync);
      XSync(dpy, False);
      if (gdk_x11_display_error_trap_pop(display) == 0) {
        grabbed_.emplace_back(code, k.key);
        continue;
      }
      // Some of the lock states may have been granted: give them back, so the
      // key behaves the same whatever the lock states are.
      gdk_x11_display_error_trap_push(display);
      for (unsigned s : states) XUngrabKey(dpy, static_cast<int>(code), s, root);
      XSync(dpy, False);
      gdk_x11_display_error_trap_pop_ignored(display);
      missed += std::string(missed.empty() ? "" : ", ") + k.name + " (em uso)";
    }
  }

  if (!grabbed_.empty()) {
    GdkWindow* root_window = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    root_ = root_window;
    gdk_window_add_filter(root_window, filter, this);
  }
  if (!missed.empty()) return make_error("teclas de mídia não capturadas: " + missed);
  return {};
}

bool X11MediaKeys::on_key_event(unsigned keycode, unsigned state, bool pressed) {
  for (const auto& [code, key] : grabbed_) {
    if (code != keycode) continue;
    bool modifiers = (state & kModifierBits & ~lock_states_) != 0;
    return on_key_({key, pressed, modifiers});
  }
  return false;
}

}  // namespace harmonela

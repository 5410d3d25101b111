/* Prints the text of an X selection (e.g. CLIPBOARD) as its owner gives it. Exit code 1 when the
 * selection has no owner or no text, 2 when the owner does not answer within the time limit. */
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: read-selection SELECTION TIMEOUT_MS\n");
    return 3;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "read-selection: cannot open display\n");
    return 3;
  }
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom selection = XInternAtom(d, argv[1], False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom into = XInternAtom(d, "OSTRELLE_SELECTION", False);
  XConvertSelection(d, selection, utf8, into, w, CurrentTime);
  XFlush(d);
  const long deadline = now_ms() + atol(argv[2]);
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != SelectionNotify) continue;
      if (e.xselection.property == None) return 1;
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = NULL;
      if (XGetWindowProperty(d, w, into, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                             &count, &after, &data) != Success || !data)
        return 1;
      fwrite(data, 1, count, stdout);
      XFree(data);
      XCloseDisplay(d);
      return 0;
    }
    long left = deadline - now_ms();
    if (left <= 0) return 2;
    struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, (int)left);
  }
}

#!/usr/bin/env python3
"""Small X11 requests that xdotool does not make, through libX11 (ctypes):

  x11_tool.py close WINDOW     asks WINDOW to close, as a window manager's close
                               button does (WM_PROTOCOLS / WM_DELETE_WINDOW);
                               the window is not destroyed
  x11_tool.py tray-owner       prints the window owning the system tray
                               selection of screen 0, 0 when none does
  x11_tool.py wm-state WINDOW  prints WINDOW's ICCCM WM_STATE (0 withdrawn,
                               1 normal, 3 iconic), -1 when it has none
  x11_tool.py clipboard-owner  prints the window owning the CLIPBOARD
                               selection, 0 when none does

Uses $DISPLAY.
"""
import ctypes
import ctypes.util
import sys

x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XGetSelectionOwner.restype = ctypes.c_ulong
x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
x11.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
x11.XFree.argtypes = [ctypes.c_void_p]

CLIENT_MESSAGE = 33


class ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class Event(ctypes.Union):  # XEvent: 24 longs
    _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]


def atom(display, name):
    return x11.XInternAtom(display, name.encode(), 0)


def close(display, window):
    event = Event()
    event.message.type = CLIENT_MESSAGE
    event.message.window = window
    event.message.message_type = atom(display, "WM_PROTOCOLS")
    event.message.format = 32
    event.message.data[0] = atom(display, "WM_DELETE_WINDOW")
    event.message.data[1] = 0  # CurrentTime
    if not x11.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
        raise SystemExit("XSendEvent failed")
    x11.XFlush(display)


def wm_state(display, window):
    name = atom(display, "WM_STATE")
    actual_type, actual_format = ctypes.c_ulong(), ctypes.c_int()
    count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    status = x11.XGetWindowProperty(display, window, name, 0, 2, 0, name, ctypes.byref(actual_type),
                                    ctypes.byref(actual_format), ctypes.byref(count), ctypes.byref(after),
                                    ctypes.byref(data))
    if status != 0 or not data.value or count.value < 1:
        return -1
    state = ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[0]
    x11.XFree(data)
    return state


def main(argv):
    display = x11.XOpenDisplay(None)
    if not display:
        raise SystemExit("cannot open the display $DISPLAY")
    try:
        if argv[:1] == ["close"] and len(argv) == 2:
            close(display, int(argv[1], 0))
        elif argv == ["tray-owner"]:
            print(x11.XGetSelectionOwner(display, atom(display, "_NET_SYSTEM_TRAY_S0")))
        elif argv == ["clipboard-owner"]:
            print(x11.XGetSelectionOwner(display, atom(display, "CLIPBOARD")))
        elif argv[:1] == ["wm-state"] and len(argv) == 2:
            print(wm_state(display, int(argv[1], 0)))
        else:
            raise SystemExit(__doc__)
    finally:
        x11.XCloseDisplay(display)


if __name__ == "__main__":
    main(sys.argv[1:])

#!/usr/bin/python3
"""Whether the display ($DISPLAY) has a notification area: exits 0 when a client owns the tray
selection of its default screen (_NET_SYSTEM_TRAY_S<screen>), as every XEmbed tray does, and 1
when none does or the display cannot be opened. Asked of libX11 itself: the X11 utilities show
no selection owners."""
import ctypes
import ctypes.util
import sys

x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XGetSelectionOwner.restype = ctypes.c_ulong
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

display = x11.XOpenDisplay(None)
if not display:
    sys.exit(1)
selection = x11.XInternAtom(display, b"_NET_SYSTEM_TRAY_S%d" % x11.XDefaultScreen(display), 0)
owner = x11.XGetSelectionOwner(display, selection)
x11.XCloseDisplay(display)
sys.exit(0 if owner else 1)

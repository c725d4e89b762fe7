#pragma once
// Icons and images of the resource library as toolkit objects (PNG bytes decoded by wxImage).
#include <wx/bitmap.h>
#include <wx/icon.h>

// The icon group at a size (width and height -1: the standard icon size). The icon has the
// pixel size of the image chosen (see loadResourceIconData); wxNullIcon when there is none.
wxIcon loadResourceIcon(unsigned id, int width = -1, int height = -1);
// The same icon's picture with its alpha (invalid when there is none).
wxImage loadResourceIconImage(unsigned id, int width = -1, int height = -1);

// The image of an id as a bitmap at the screen's depth; wxNullBitmap when there is none.
wxBitmap loadResourceBitmap(unsigned id);

// The same image as wxImage (invalid when there is none).
wxImage loadResourceImage(unsigned id);

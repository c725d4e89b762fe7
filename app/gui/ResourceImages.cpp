/*
 * Turns PNG bytes from the resource library into images, bitmaps and icons; a lookup or a decode
 * that fails gives the toolkit's invalid object, so callers test IsOk rather than catch an error.
 */
#include "app/gui/ResourceImages.h"

#include <wx/image.h>
#include <wx/mstream.h>

#include "app/core/resource_library.h"

namespace {

wxImage decodePng(const unsigned char *data, std::size_t size)
{
    // wxImage reads PNG through a registered handler. It is added on first need, and the check
    // keeps a second call from registering it twice; wxImage then owns the handler.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    wxMemoryInputStream in(data, size);
    wxImage image;
    if (!image.LoadFile(in, wxBITMAP_TYPE_ANY))
        return wxImage();
    return image;
}

}  // namespace

wxImage loadResourceImage(unsigned id)
{
    const unsigned char *data = nullptr;
    std::size_t size = 0;
    if (!loadResourceImageData(id, data, size))
        return wxImage();
    return decodePng(data, size);
}

wxBitmap loadResourceBitmap(unsigned id)
{
    wxImage image = loadResourceImage(id);
    if (!image.IsOk())
        return wxNullBitmap;
    return wxBitmap(image);
}

wxImage loadResourceIconImage(unsigned id, int width, int height)
{
    const unsigned char *data = nullptr;
    std::size_t size = 0;
    if (!loadResourceIconData(id, width, height, data, size))
        return wxImage();
    return decodePng(data, size);
}

wxIcon loadResourceIcon(unsigned id, int width, int height)
{
    wxImage image = loadResourceIconImage(id, width, height);
    if (!image.IsOk())
        return wxNullIcon;
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}

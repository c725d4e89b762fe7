// Images and icons of the real resource library decoded by the toolkit at their pixel sizes.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>

#include "app/core/resource_library.h"
#include "app/gui/ResourceImages.h"
#include "ostrel/string.h"

namespace {

class ResourceImages : public ::testing::Test
{
protected:
    // The toolkit is started once for the whole suite. The app instance must be set before
    // wxEntryStart, and OnInit is called by hand because wxEntryStart does not run it. The
    // arguments are static so that they outlive this function.
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "resource_images_gui_test";
        static char *argv[] = {name, nullptr};
        wxApp::SetInstance(new wxApp());
        ASSERT_TRUE(wxEntryStart(argc, argv));
        ASSERT_TRUE(wxTheApp && wxTheApp->CallOnInit());
    }
    static void TearDownTestSuite() { wxEntryCleanup(); }
    void SetUp() override
    {
        // The library is loaded anew for each test, so a test that unloads it does not affect the
        // next.
        ASSERT_TRUE(loadResourceLibrary(Ostrel::toUtf16(KIVO_BINARY_DIR "/app/liblangpack.so")));
    }
    void TearDown() override { unloadResourceLibrary(); }
};

TEST_F(ResourceImages, BitmapsDecodeToTheirSizes)
{
    struct Case
    {
        unsigned id;
        int width, height;
    } cases[] = {{2002, 102, 29}, {2016, 288, 24}, {2029, 52, 40}, {2048, 11, 18},
                 {2052, 25, 22},  {2031, 38, 70},  {2055, 16, 16}};
    for (const Case &c : cases) {
        wxBitmap bitmap = loadResourceBitmap(c.id);
        ASSERT_TRUE(bitmap.IsOk()) << c.id;
        EXPECT_EQ(c.width, bitmap.GetWidth()) << c.id;
        EXPECT_EQ(c.height, bitmap.GetHeight()) << c.id;
        wxImage image = loadResourceImage(c.id);
        ASSERT_TRUE(image.IsOk());
        EXPECT_TRUE(image.HasAlpha());
    }
    // An id without a bitmap gives an invalid object, which callers can tell by IsOk.
    EXPECT_FALSE(loadResourceBitmap(2003).IsOk());
}

TEST_F(ResourceImages, IconsAtTheAskedSize)
{
    // Without a size the icon comes at 32 pixels.
    wxIcon standard = loadResourceIcon(1);
    ASSERT_TRUE(standard.IsOk());
    EXPECT_EQ(32, standard.GetWidth());
    wxIcon small = loadResourceIcon(1, 16, 16);
    ASSERT_TRUE(small.IsOk());
    EXPECT_EQ(16, small.GetWidth());
    for (unsigned tray : {4u, 148u, 149u, 150u, 151u, 153u}) {
        wxIcon icon = loadResourceIcon(tray, 16, 16);
        ASSERT_TRUE(icon.IsOk()) << tray;
        EXPECT_EQ(16, icon.GetHeight());
    }
    EXPECT_FALSE(loadResourceIcon(152).IsOk());
}

TEST_F(ResourceImages, NothingWithoutTheLibrary)
{
    // TearDown unloads once more after this, so unloading has to work with no library loaded.
    unloadResourceLibrary();
    EXPECT_FALSE(loadResourceBitmap(2002).IsOk());
    EXPECT_FALSE(loadResourceIcon(1).IsOk());
}

}  // namespace

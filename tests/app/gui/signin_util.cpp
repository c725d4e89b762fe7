/*
 * Drives dialogs from test code without a mouse: events are built by hand and processed at once,
 * so a click returns only after its handlers have run. A modal prompt raised by such a handler is
 * answered from the script's queue, so the answers must be queued before the click.
 */
#include "signin_util.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "gui_test_util.h"
#include "peers/command.h"
#include "sync/services/fs_utils.h"

namespace signintest {

void click(wxWindow *control)
{
    ASSERT_NE(nullptr, control);
    wxCommandEvent event(wxEVT_BUTTON, control->GetId());
    event.SetEventObject(control);
    control->GetEventHandler()->ProcessEvent(event);
}

void click(wxWindow *parent, int id)
{
    ASSERT_NE(nullptr, parent);
    click(parent->FindWindow(id));
}

void choose(wxRadioButton *radio)
{
    ASSERT_NE(nullptr, radio);
    // SetValue sends no event of its own, so the handlers are told separately below.
    radio->SetValue(true);
    wxCommandEvent event(wxEVT_RADIOBUTTON, radio->GetId());
    event.SetEventObject(radio);
    event.SetInt(1);
    radio->GetEventHandler()->ProcessEvent(event);
}

PromptScript::PromptScript()
{
    setPromptAnswerer([this](PromptRequest &request) {
        m_asked.push_back(
            {request.kind, request.text, request.caption, request.style, request.path, request.fileName});
        if (m_answers.empty()) {
            ADD_FAILURE() << "unexpected prompt: " << request.caption.utf8_str().data() << ": "
                          << request.text.utf8_str().data();
            // The path is emptied so that a cancelled chooser returns no choice.
            request.path.clear();
            return request.kind == PromptRequest::Dialog ? wxID_CANCEL : wxCANCEL;
        }
        Answer answer = m_answers.front();
        // The answer leaves the queue before it runs, so a prompt raised from within it gets the
        // next one.
        m_answers.pop_front();
        return answer(request);
    });
}

PromptScript::~PromptScript()
{
    // The installed answerer holds a pointer to this object and must be removed before the object
    // is gone.
    setPromptAnswerer(PromptAnswerer());
}

PromptScript &PromptScript::reply(int result)
{
    return then([result](PromptRequest &) { return result; });
}

PromptScript &PromptScript::choose(const wxString &path)
{
    return then([path](PromptRequest &request) {
        request.path = path;
        return path.empty() ? wxCANCEL : wxOK;
    });
}

PromptScript &PromptScript::then(Answer answer)
{
    m_answers.push_back(std::move(answer));
    return *this;
}

std::vector<wxString> PromptScript::messages() const
{
    std::vector<wxString> out;
    for (const Asked &a : m_asked)
        if (a.kind == PromptRequest::MessageBox)
            out.push_back(a.text);
    return out;
}

std::string screenshot(const std::string &name)
{
    guitest::settle();
    const std::string folder = KIVO_BINARY_DIR "/tests/app/gui/screenshots";
    Sync::mkdir_p(folder);
    const std::string path = folder + "/" + name + ".png";
    kivotest::CommandResult r = kivotest::runCommand("import -window root '" + path + "'", "");
    return r.status == 0 ? path : std::string();
}

}  // namespace signintest

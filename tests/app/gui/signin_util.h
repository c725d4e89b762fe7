#pragma once
// Shared by the sign-in tests (encryption dialogs, login wizard): pressing buttons and links and
// choosing radios by event, a script of answers for the modal prompts with a record of what was
// asked, and screenshots of the whole screen kept with the test output.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <wx/radiobut.h>
#include <wx/window.h>

#include "app/gui/Prompt.h"

namespace signintest {

// Sends the click of the control with this id below parent (buttons and links alike).
void click(wxWindow *parent, int id);
void click(wxWindow *control);
// Selects a radio button as the user would: its value, then its event.
void choose(wxRadioButton *radio);

struct Asked
{
    PromptRequest::Kind kind;
    wxString text;
    wxString caption;
    long style;
    wxString path;
    wxString fileName;
};

// Answers prompts in order from a queue while alive; a prompt without a queued answer fails the
// test and is answered with cancel. Every prompt is recorded.
class PromptScript
{
public:
    typedef std::function<int(PromptRequest &)> Answer;
    PromptScript();
    ~PromptScript();
    // A message box answered with this result.
    PromptScript &reply(int result);
    // A chooser answered with this path (empty: cancelled).
    PromptScript &choose(const wxString &path);
    // Anything: the function answers.
    PromptScript &then(Answer answer);

    const std::vector<Asked> &asked() const { return m_asked; }
    std::vector<wxString> messages() const;
    bool drained() const { return m_answers.empty(); }

private:
    std::deque<Answer> m_answers;
    std::vector<Asked> m_asked;
};

// Takes a picture of the whole screen (import -window root) into the test output folder; the
// path of the PNG, empty when it could not be taken.
std::string screenshot(const std::string &name);

}  // namespace signintest

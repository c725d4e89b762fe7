#pragma once
// The support bundle's questions in the client's own windows: the folder chooser and the message
// box go through the prompt seam (app/gui/Prompt.h), so that tests can answer them.
#include "app/core/support_bundle.h"

class wxWindow;

// The user interface for collectLogFiles, its windows parented to parent (may be null).
SupportBundle::Ui makeSupportBundleUi(wxWindow *parent);

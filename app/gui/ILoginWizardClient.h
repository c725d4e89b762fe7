#pragma once
// What the login wizard asks of the main client object. The wizard never talks to the service:
// it stores what the user typed in the user's key and asks the client to build and sign in a new
// engine, then to start it once the set-up is finished. The main client implements this next to
// IZoSyncWinClient; tests drive the wizard with a small fake of it.
#include <boost/shared_ptr.hpp>

#include <wx/event.h>

class SyncFolder;

namespace Sync {
class ConfigStore;
class ISyncEngine;
}  // namespace Sync

// Queued to the client's eventSink() when the wizard goes away: the event's integer is 1 when it
// closed from its last page (the set-up was finished), 0 otherwise. The client forgets the wizard
// in its handler, after the wizard's own close handler has returned.
wxDECLARE_EVENT(LoginWizardClosedEvent, wxCommandEvent);

class ILoginWizardClient
{
public:
    virtual ~ILoginWizardClient() {}

    // Stops a running engine, builds a new one from the values of the user's key and starts its
    // sign-in; the answer comes back later through the client's notification handlers, which call
    // LoginWizard::completeSignIn or LoginWizard::showLoginError.
    virtual void initializeSyncEngine(bool fromWizard) = 0;
    // Hands the sync folder to the signed-in engine and starts it (with createFolder the folder
    // is made, with its icon, when missing).
    virtual void startSyncEngine(bool createFolder) = 0;
    // The current engine (may be empty) and the store of the account's server parameters.
    virtual boost::shared_ptr<Sync::ISyncEngine> syncEngine() = 0;
    virtual boost::shared_ptr<Sync::ConfigStore> configStore() = 0;
    // The client's keeper of the sync folder.
    virtual SyncFolder &syncFolder() = 0;
    // Ends the program (also abandons a pending web sign-in).
    virtual void quit() = 0;
    // True while the client is being replaced by a newer version: the wizard then closes without
    // asking.
    virtual bool isUpgradePending() = 0;
    // Where LoginWizardClosedEvent is queued (the main client's frame).
    virtual wxEvtHandler *eventSink() = 0;
};

#pragma once
// The engine's life-cycle state, announced to listeners as the code of APP_STATE notifications.
namespace Sync {

enum AppState {
    UNINITIALIZED = 0,
    CONNECTING = 1,
    AUTHENTICATED = 2,
    INITIAL_SYNC = 3,
    RUNNING = 4,
    IDLE = 5,
};

}  // namespace Sync

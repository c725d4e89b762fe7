#pragma once
// The user's folders for application data, in place of the shell's folder lookup: the XDG base
// directories.
#include <string>

namespace platform {

enum class UserFolder
{
    Data,    // $XDG_DATA_HOME, else ~/.local/share (local application data)
    Config,  // $XDG_CONFIG_HOME, else ~/.config (roaming application data)
    Cache,   // $XDG_CACHE_HOME, else ~/.cache
    State,   // $XDG_STATE_HOME, else ~/.local/state
};

// The user's home folder without a trailing "/": $HOME when it is absolute, else the account's
// home folder; empty when neither is known.
std::string homeFolder();

// The folder's current path, without a trailing "/". A variable that is unset, empty or relative
// does not count (relative values are invalid by the XDG rules); the default lies below $HOME, or
// below the account's home folder when $HOME is unset or relative. Empty when no home folder is
// known either. The folder need not exist.
std::string userFolder(UserFolder kind);

}  // namespace platform

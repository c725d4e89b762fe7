#pragma once
// The installer actions of the client program, exported from libsetupaid.so with C linkage. Each
// takes a property session (the installation in progress: named text properties and its log) and
// returns a Windows error code: 0, or 1603 (ERROR_INSTALL_FAILURE) where an action says so.
//
//   CloseRunningInstances  closes the running client programs before their files are replaced
//   SetProperties          carries remembered proxy and language settings forward
//   Uninstall              removes the calling user's start-up entry, bookmark and settings key
//
// The package's maintainer scripts reach them through the kivosync-setupaid runner; the per-user
// clean-up runs as that user, never from a script of root's into home folders.
#ifdef __cplusplus
extern "C" {
#endif

typedef struct SetupSession SetupSession;

// What a session offers; every text is UTF-8 with a terminating zero.
typedef struct SetupSessionOps
{
    // Copies the property's value with its zero into buffer, which holds *size bytes. 0: copied,
    // *size set to the value's length; 234 (ERROR_MORE_DATA): too small, *size set to the length
    // needed; any other code: no such property (an unset property reads as the empty value).
    unsigned (*getProperty)(SetupSession *session, const char *name, char *buffer, unsigned *size);
    // Sets a property (an empty value removes it); 0 on success.
    unsigned (*setProperty)(SetupSession *session, const char *name, const char *value);
    // One message of the given type (0x04000000: information) for the installation's log.
    int (*processMessage)(SetupSession *session, unsigned type, const char *text);
} SetupSessionOps;

struct SetupSession
{
    const SetupSessionOps *ops;
};

// The three actions. CloseRunningInstances reads ShortAppName (else CustomActionData) and
// ProgramPath (the installed program file; default "/usr/bin/" + the name).
unsigned CloseRunningInstances(SetupSession *session);
unsigned SetProperties(SetupSession *session);
unsigned Uninstall(SetupSession *session);

#ifdef __cplusplus
}
#endif

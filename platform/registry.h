#pragma once
// A file-backed key store with the calling conventions of the Windows registry: keys opened by
// handle, typed values, Windows error codes as results and change notification.
//
// ON-DISK FORMAT (other processes, the shell extension and the installer actions read and write
// it too; tests/platform/regstore.py is a complete second implementation)
//
// Roots. HKEY_CURRENT_USER is the folder named by the environment variable
// KIVOSYNC_REGISTRY_USER, else $XDG_CONFIG_HOME/kivosync, else $HOME/.config/kivosync.
// HKEY_LOCAL_MACHINE is the folder named by KIVOSYNC_REGISTRY_MACHINE, else /etc/kivosync.
// The user root is created on first use with mode 0700; keys below it get 0700 folders and 0600
// files. Keys below the machine root get 0755 folders and 0644 files, so that every user can
// read them while only their owner (the installer) writes them.
//
// Keys. A key is a folder; its subkeys are sub-folders. "SOFTWARE\kivosync\config" under the user
// root is the folder <user root>/SOFTWARE/kivosync/config. A folder name is the key name in
// UTF-8 with "%" written as "%25", "/" as "%2F" and a leading "." as "%2E"; so every file or
// folder whose name begins with "." belongs to the store itself and is never a key. Key names
// compare without regard to case (ASCII and Latin-1 letters), as on Windows: opening
// "software\KivoSync" finds the folder "SOFTWARE/kivosync", and a new key keeps the case it was
// created with.
//
// Values. All values of a key live in the file ".values" in the key's folder (no file: no
// values). It is UTF-8 text, one value per line, in the order the values were first set:
//
//     KIVOREG 1
//     "log.file" REG_SZ "/home/me/kivo.log"
//     "log.stdout" REG_DWORD 1
//     "transferstream.chunksize" REG_QWORD 131072
//     "Password" REG_BINARY hex:4b5650310a1b...
//     "odd" REG_DWORD hex:0102
//
// - The first line "KIVOREG 1" names the format and its version; it may be left out by hand
//   editors, and any other version is refused. Empty lines and lines whose first non-blank
//   character is "#" are ignored.
// - A value line holds three fields separated by blanks: the value name, the type, the data.
// - The name is a JSON string literal (double quotes; escapes \" \\ \/ \b \f \n \r \t \uXXXX).
//   \uXXXX gives one UTF-16 code unit, so any name that Windows can hold can be written. The
//   empty name "" is the key's default value. Two lines may not name the same value (without
//   regard to case).
// - The type is one of REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD,
//   REG_DWORD_BIG_ENDIAN, REG_LINK, REG_MULTI_SZ, REG_QWORD, or a decimal type number.
// - The data is one of
//     a JSON string literal: the stored bytes are the text in UTF-16LE followed by one zero
//       character (two zero bytes), the way REG_SZ data normally looks;
//     a decimal number (REG_DWORD: 0..4294967295, stored as 4 bytes little-endian; REG_QWORD:
//       -9223372036854775808..18446744073709551615, stored as 8 bytes little-endian);
//     "hex:" followed by an even number of hex digits (maybe none): the stored bytes exactly.
//   Writers use the string form for REG_SZ and REG_EXPAND_SZ data that is well-formed (even
//   length, one zero character at the end and none before it), the number form for REG_DWORD
//   and REG_QWORD data of exactly 4 and 8 bytes, and hex for everything else, so that any data
//   given to RegSetValueExW reads back byte for byte.
// - A file that breaks these rules is never rewritten: reading or changing its values fails
//   with ERROR_REGISTRY_CORRUPT until it is mended by hand.
//
// Writing. A writer takes an exclusive flock() on the file ".lock" in the key's folder (created
// when missing), reads ".values", writes the complete new text to a temporary file
// ".values.tmp-XXXXXX" in the same folder, fsync()s it, renames it over ".values" and fsync()s the
// folder, then releases the lock. Readers take no lock: the rename makes every change appear whole,
// and a writer that dies midway leaves the old file in place (its temporary file is removed by
// the next writer of that key). A new subkey is made under the parent's lock. Deleting a key
// renames its folder, under its lock, to ".deleted-XXXXXX" in the parent folder and then removes
// that folder with everything in it.
//
// Handles. An open key remembers its folder's identity (device and inode): after the key was
// deleted, or deleted and made again, every operation through the old handle fails with
// ERROR_KEY_DELETED, as on Windows.
//
// Change notification. RegNotifyChangeKeyValue watches key folders with one inotify instance
// per process and a thread of its own. Each call arms one notification that fires once: on a
// change of the ".values" file (REG_NOTIFY_CHANGE_LAST_SET), on a subkey made or removed
// (REG_NOTIFY_CHANGE_NAME), in the key only or in its whole subtree, and always when the key
// itself is deleted or its handle closed.
#include "platform/handle.h"
#include "platform/winerror.h"

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

typedef char16_t WCHAR;
typedef unsigned char BYTE;
typedef long LSTATUS;
typedef DWORD REGSAM;

struct RegistryKey;
typedef RegistryKey *HKEY;

// The two predefined roots (only these two exist here).
extern const HKEY HKEY_CURRENT_USER;
extern const HKEY HKEY_LOCAL_MACHINE;

// Access rights.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;  // accepted, no effect: there is one view
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;  // accepted, no effect
constexpr REGSAM DELETE = 0x00010000;
constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM KEY_READ = READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
constexpr REGSAM KEY_WRITE = READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// RegCreateKeyExW options and dispositions.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// RegNotifyChangeKeyValue filters.
constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;

// Every call returns ERROR_SUCCESS or a Windows error code; none of them throws.
// Lengths follow the Windows rules: "cch" counts UTF-16 characters, "cb" counts bytes; a name
// buffer's size includes room for the terminating zero, a returned name length does not.

// Opens an existing key. ERROR_FILE_NOT_FOUND when it does not exist, ERROR_ACCESS_DENIED when
// write access is asked for a key this user cannot change. subKey may be null or empty (a new
// handle to hKey itself). A path begins without "\"; a trailing "\" is allowed.
LSTATUS RegOpenKeyExW(HKEY hKey, const WCHAR *subKey, DWORD options, REGSAM access, HKEY *result);

// Opens a key, making it and any missing parents first. reserved must be 0; keyClass and
// security are ignored; options may only be REG_OPTION_NON_VOLATILE.
LSTATUS RegCreateKeyExW(HKEY hKey, const WCHAR *subKey, DWORD reserved, WCHAR *keyClass,
                        DWORD options, REGSAM access, const void *security, HKEY *result,
                        DWORD *disposition);

// Releases a handle; arms notifications of this handle fire. The predefined roots close as a no-op.
LSTATUS RegCloseKey(HKEY hKey);

// Counts and longest lengths of a key's subkeys and values. Every pointer may be null. Classes
// do not exist here: class lengths are 0. lastWriteTime (when not null) receives the time of
// the last change to the key's values, in 100-nanosecond units since 1601 (FILETIME).
LSTATUS RegQueryInfoKeyW(HKEY hKey, WCHAR *keyClass, DWORD *cchClass, DWORD *reserved,
                         DWORD *subKeys, DWORD *cchMaxSubKeyLen, DWORD *cchMaxClassLen,
                         DWORD *values, DWORD *cchMaxValueNameLen, DWORD *cbMaxValueLen,
                         DWORD *cbSecurityDescriptor, std::uint64_t *lastWriteTime);

// The value at an index, in the order values were first set. ERROR_NO_MORE_ITEMS past the
// end; ERROR_MORE_DATA when the name or the data does not fit (then *cbData holds the size the
// data needs). type, data and cbData may be null; data needs cbData.
LSTATUS RegEnumValueW(HKEY hKey, DWORD index, WCHAR *valueName, DWORD *cchValueName,
                      DWORD *reserved, DWORD *type, BYTE *data, DWORD *cbData);

// The subkey at an index, in case-insensitive name order. ERROR_NO_MORE_ITEMS past the end,
// ERROR_MORE_DATA when the name does not fit.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, WCHAR *name, DWORD *cchName, DWORD *reserved,
                      WCHAR *keyClass, DWORD *cchClass, std::uint64_t *lastWriteTime);

// A value's type and data. ERROR_FILE_NOT_FOUND when there is no value of that name (null or
// empty: the default value). With data null, *cbData receives the size; with a buffer too
// small, ERROR_MORE_DATA and *cbData the size.
LSTATUS RegQueryValueExW(HKEY hKey, const WCHAR *valueName, DWORD *reserved, DWORD *type,
                         BYTE *data, DWORD *cbData);

// Stores cbData bytes as the value's data, whatever the type (as Windows does, the data is not
// checked against the type).
LSTATUS RegSetValueExW(HKEY hKey, const WCHAR *valueName, DWORD reserved, DWORD type,
                       const BYTE *data, DWORD cbData);

// Removes a value. ERROR_FILE_NOT_FOUND when it does not exist.
LSTATUS RegDeleteValueW(HKEY hKey, const WCHAR *valueName);

// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some). An empty subKey
// names hKey itself; a predefined root can never be deleted.
LSTATUS RegDeleteKeyW(HKEY hKey, const WCHAR *subKey);

// With subKey null: deletes every value and subkey of hKey, which itself remains. Otherwise
// deletes subKey with all its values and subkeys.
LSTATUS RegDeleteTreeW(HKEY hKey, const WCHAR *subKey);

// Deletes subKey with all its values and subkeys.
DWORD SHDeleteKeyW(HKEY hKey, const WCHAR *subKey);

// Arms a one-shot change notification on a key opened with KEY_NOTIFY: notify is called once,
// on the watcher's thread, after the first matching change (see the format notes above), when
// the key is deleted, or when hKey is closed. The watch is in place when the call returns, so a
// change made after it is never missed. notify should be quick (it delays every other
// notification of the process); it runs with no lock of the store held and may call the store.
// RegCloseKey does not return while a notification of its handle is running on another thread.
// This is the core of RegNotifyChangeKeyValue, which signals an event with it.
LSTATUS RegArmChangeNotification(HKEY hKey, bool watchSubtree, DWORD notifyFilter,
                                 std::function<void()> notify);

// Windows' form: with asynchronous TRUE, arms a one-shot notification that sets the event (made
// by CreateEventW) once; with asynchronous FALSE, blocks until the next matching change and
// ignores the event.
LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL watchSubtree, DWORD notifyFilter, HANDLE event,
                                BOOL asynchronous);

// Blocks until the next matching change of the key (the synchronous form of
// RegNotifyChangeKeyValue).
LSTATUS RegWaitForChange(HKEY hKey, bool watchSubtree, DWORD notifyFilter);

// The folder that holds a predefined root (for tests and tools); empty for other handles.
// Makes nothing.
std::string RegRootFolder(HKEY root);

}  // namespace platform

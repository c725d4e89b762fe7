#pragma once
// The platform functions that callers reach by name at run time (see module.h).
namespace platform {

struct Export
{
    const char *library;  // nullptr ends the table
    const char *name;
    void *function;
};

const Export *exportTable();

}  // namespace platform

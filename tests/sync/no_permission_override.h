#pragma once
// Lets a test see what a user without root's rights sees: the tests run as root, whose
// capabilities pass over every file permission.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace synctest {

// While alive, the calling thread no longer passes over file permissions (reading, writing or
// searching what its mode forbids); other threads keep their rights.
class NoPermissionOverride
{
public:
    NoPermissionOverride()
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2];
        if (::syscall(SYS_capget, &header, data) != 0)
            return;
        m_saved[0] = data[0].effective;
        m_saved[1] = data[1].effective;
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_active = ::syscall(SYS_capset, &header, data) == 0;
    }
    ~NoPermissionOverride()
    {
        if (!m_active)
            return;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2];
        if (::syscall(SYS_capget, &header, data) != 0)
            return;
        data[0].effective = m_saved[0];
        data[1].effective = m_saved[1];
        ::syscall(SYS_capset, &header, data);
    }
    NoPermissionOverride(const NoPermissionOverride &) = delete;
    NoPermissionOverride &operator=(const NoPermissionOverride &) = delete;
    bool active() const { return m_active; }

private:
    bool m_active = false;
    unsigned m_saved[2] = {0, 0};
};

}  // namespace synctest

// Holds a mutex record for the rest of a scope.
#pragma once

#include "ks/zephthread.h"

namespace ks_detail {

class hold {
public:
    explicit hold(zephthread_mutex* m) : m_(m) { zephthread_mutex_lock(m_); }
    ~hold() { zephthread_mutex_unlock(m_); }
    hold(const hold&) = delete;
    hold& operator=(const hold&) = delete;

private:
    zephthread_mutex* m_;
};

}  // namespace ks_detail

#include "platform/thread_name.hpp"

#include <cstring>
#include <pthread.h>
#include <string>

namespace bc {

void setCurrentThreadName(const char* name) {
    // pthread_setname_np refuses names longer than 15 bytes instead of cutting them.
    const std::string cut(name, strnlen(name, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

} // namespace bc

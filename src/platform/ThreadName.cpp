/*
 * Cuts names to 15 bytes, because Linux rejects longer ones outright.
 */
#include "platform/ThreadName.h"

#include <pthread.h>

namespace kt {

void nameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace kt

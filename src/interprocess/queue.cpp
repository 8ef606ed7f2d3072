/*
 * Reports whether the system name is Darwin, where Queue::qsize() throws.
 */
#include "interprocess/queue.h"

#include "standin/system/system_name.h"

namespace interprocess {

bool plain_qsize_unsupported() { return standin::system_name() == "Darwin"; }

}  // namespace interprocess

// raiseDescriptorLimit(): lets this process open as many files as the system allows it.
#pragma once

namespace pelmar {

// Raises the soft limit of open file descriptors to the hard one; a desktop session starts
// programs at 1024, which a monitor of hundreds of targets (sockets, pipes, event queues) or
// several windows with their connections can pass. Returns the soft limit now in force.
long raiseDescriptorLimit();

} // namespace pelmar

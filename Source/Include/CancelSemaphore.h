// The cancellation semaphore of the plug-in family, for both of its sides.
//
// A process that runs plug-in commands polls one System V semaphore set of
// one semaphore under the key ftok(<its current directory>, <its process id>);
// semaphore 0 non-zero means "cancel". A requester finds the same set from
// outside: any path naming the target's current directory gives the same key
// (/proc/PID/cwd does). Every piece of the family that names that set (the
// poll, kelcancel, the tools, the tests) goes through these functions.
//
// The polls of a library remember the sets they created (or took a request
// from), and the library removes them when it is unloaded or the process ends
// (RemoveCreatedSets), so that a process that ran a command leaves no set
// behind.
#ifndef KEL_CANCEL_SEMAPHORE_H
#define KEL_CANCEL_SEMAPHORE_H

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace kel {
namespace cancel {

// semctl's fourth argument, which the caller must define itself.
union USemArgument {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// Mode of the sets the family creates: owner only, so that no other local
// user can cancel someone's jobs.
constexpr int c_nSetMode = 0600;

// The key of the set of process pid whose current directory folder names;
// -1 when folder cannot be looked up.
inline key_t Key(const char* folder, pid_t pid)
{
    return ftok(folder, static_cast<int>(pid));
}

// The key of this process's own set.
inline key_t OwnKey()
{
    return Key(".", getpid());
}

// The set under key, or -1 (errno ENOENT when there is none).
inline int OpenSet(key_t key)
{
    return semget(key, 1, 0);
}

// The set under key, created (semaphore 0 at 0) when there is none; -1 on
// failure. *pbCreated, when given, tells whether this call created it.
inline int OpenOrCreateSet(key_t key, bool* pbCreated = nullptr)
{
    if (pbCreated != nullptr)
        *pbCreated = false;
    for (int nAttempt = 0; nAttempt < 3; ++nAttempt) {
        const int nSet = semget(key, 1, IPC_CREAT | IPC_EXCL | c_nSetMode);
        if (nSet != -1) {
            if (pbCreated != nullptr)
                *pbCreated = true;
            return nSet;
        }
        if (errno != EEXIST)
            return -1;
        const int nExisting = OpenSet(key);
        if (nExisting != -1 || errno != ENOENT)
            return nExisting;
        // Removed between the two calls: try again.
    }
    return -1;
}

// Semaphore 0's value; -1 on failure.
inline int Value(int set)
{
    return semctl(set, 0, GETVAL);
}

inline bool SetValue(int set, int value)
{
    USemArgument argument;
    argument.val = value;
    return semctl(set, 0, SETVAL, argument) == 0;
}

inline bool RemoveSet(int set)
{
    return semctl(set, 0, IPC_RMID) == 0;
}

inline bool Status(int set, struct semid_ds* status)
{
    USemArgument argument;
    argument.buf = status;
    return semctl(set, 0, IPC_STAT, argument) == 0;
}

namespace detail {

struct SCreatedSet {
    key_t nKey;
    int nSet;
    pid_t nPid;  // the process whose poll created it; a forked child's record is not its own
};

constexpr int c_nCreatedSets = 8;

// The sets this library's polls created. Plain data without a destructor, so
// it outlives every other static of the library.
struct SCreatedSets {
    SCreatedSet aSets[c_nCreatedSets];
    int nSets;
};

inline SCreatedSets& CreatedSets()
{
    static SCreatedSets s_sets = {};
    return s_sets;
}

} // namespace detail

// Notes a set that a poll of this library created, to be removed at the end.
// Beyond a handful (one per current directory polled from) the rest stay.
inline void RememberCreatedSet(key_t key, int set)
{
    detail::SCreatedSets& sets = detail::CreatedSets();
    for (int i = 0; i < sets.nSets; ++i) {
        if (sets.aSets[i].nKey == key && sets.aSets[i].nPid == getpid()) {
            sets.aSets[i].nSet = set;
            return;
        }
    }
    if (sets.nSets < detail::c_nCreatedSets)
        sets.aSets[sets.nSets++] = {key, set, getpid()};
}

// Removes the sets that this process's polls created and that still stand
// under their key (a set removed and made anew by someone else is left).
inline void RemoveCreatedSets()
{
    detail::SCreatedSets& sets = detail::CreatedSets();
    int nKept = 0;
    for (int i = 0; i < sets.nSets; ++i) {
        const detail::SCreatedSet& entry = sets.aSets[i];
        if (entry.nPid != getpid()) {
            sets.aSets[nKept++] = entry;
            continue;
        }
        if (OpenSet(entry.nKey) == entry.nSet)
            RemoveSet(entry.nSet);
    }
    sets.nSets = nKept;
}

} // namespace cancel
} // namespace kel

#endif // KEL_CANCEL_SEMAPHORE_H

/*
 * The control file's protocol: two hosts attaching at once, the winner and
 * its peer exchanging ROUNDS requests and answers with Get, Set and the
 * watch, and an operator's `vekctl show` reading at any moment.  Each step
 * is one system call of the library, named as the code names it; see
 * README.md beside this file for the abstraction and the properties.
 *
 * Variants (spin -D...):
 *   OLD_ATTACH    attach decides under one lock and writes under another
 *   OLD_PIDREUSE  a record naming the caller's own pid counts as a running owner
 *   OLD_WATCH     after a "changed but locked" look the wait sleeps with the
 *                 mask it armed before the look
 *   NO_LOCK_QUERY the look returns on a changed number without asking
 *                 about the lock
 *   EDITOR        a third writer (`vekctl set`) writes once, at any moment
 *   INIT          `vekctl init` attaches for its own pid at any moment, then ends
 *   SLICES        host and peer wait in slices and Get after each one that
 *                 ran out, as the examples do
 */

#ifndef ROUNDS
#define ROUNDS 2
#endif
#ifndef HOSTS
#define HOSTS 2   /* hosts of one executable attaching at once: 1 or 2 */
#endif
#ifndef READERS
#define READERS 0 /* vekctl show: 0 or 1 */
#endif
#ifndef LOCK_ATTEMPTS
#define LOCK_ATTEMPTS 10 /* kLockAttempts */
#endif

/* process ids; 0 is nobody (ProbeProcess: pid 0 never runs) */
#define NOBODY 0
#define H1 1
#define H2 2
#define PEER 3
#define READER 4
#define EDITOR_PID 5
#define GONE 6 /* a client that wrote the record and ended */
#define INIT_PID 7
#define NPROC 8

mtype = { NONE, REQ, ANS, END };

/* The control file: the record's fields the protocol reads. */
bool f_whole;       /* the file holds a whole record (a missing or short file does not) */
byte f_owner;       /* ownerPid */
byte f_seq;         /* sequence */
mtype f_msg = NONE; /* shortText: the message */
byte f_round;       /* the message's round */

/* The record's lock (bytes 0..1751, open-file-description locks). */
byte xholder; /* the exclusive holder, NOBODY when none */
byte readers; /* shared holders */

bool running[NPROC];
byte counter[NPROC];   /* g_lastSequence, one per process */
byte lastStamp[NPROC]; /* ghost: the last number each process stamped */
bool attachedOnce[NPROC]; /* g_attached, one per process */

/* Ghosts for the properties. */
byte gen;          /* writes so far: the write the file holds */
bool writeHeld;    /* the transfer that made that write still holds the lock */
byte clients;      /* hosts whose attach returned a handle */
byte attaches;     /* hosts whose attach returned at all */
byte asked;        /* the last round the host asked */
byte answered;     /* the last round the peer answered */
byte taken;        /* the last round whose answer the host took */
bool hostDone;
bool peerDone;

/* The watches (inotify): 0 the host's, 1 the peer's. */
#define W_HOST 0
#define W_PEER 1
bool waiting[2];     /* in a wait: events queued before it are drained at its first Rearm */
bool closesArmed[2]; /* the mask holds IN_CLOSE_NOWRITE (kLockedMask) */
bool queued[2];      /* an event waits on the inotify descriptor */
bool sliceEnded[2];  /* SLICES: the wait's slice ran out */

/*
 * CloseFile.  Every transfer of the library opens for update, so its close is
 * IN_CLOSE_WRITE, in every mask; a read-only descriptor (vekctl show) closes
 * with IN_CLOSE_NOWRITE, queued only where the mask holds it.
 */
inline close_file(readOnly) {
    d_step {
        queued[W_HOST] = queued[W_HOST] || waiting[W_HOST] && (!readOnly || closesArmed[W_HOST]);
        queued[W_PEER] = queued[W_PEER] || waiting[W_PEER] && (!readOnly || closesArmed[W_PEER]);
    }
}

/*
 * OpenAndLockCtrlFile: open, then LockCtrlRecord's ten non-waiting attempts
 * (TryLockRange: F_OFD_SETLK) with a pause (SleepMilliseconds(kLockPauseMs))
 * after each refusal; `ok` says whether the lock was taken.  The pause
 * outlasts any transfer: it ends once the lock has been free at some moment,
 * and the next attempt may still find a new holder.  The open is local to the
 * process and goes with the first attempt.  `taken` is what the transfer
 * does under the lock before anyone can see it (the read, the probe, the
 * write): no other actor can lock, read under a lock or write meanwhile, and
 * the watch's look sees the same number and a held lock before the write
 * as after it, so these steps go with the attempt that took the lock.
 */
#define FREE (xholder == NOBODY && readers == 0)
#define OPEN_AND_LOCK(me, taken)                                  \
    tries = 0;                                                    \
    do                                                            \
    :: d_step {                                                   \
           if                                                     \
           :: FREE -> xholder = me; ok = true; tries = 0; taken   \
           :: else -> tries++; ok = false                         \
           fi                                                     \
       }                                                          \
       if                                                         \
       :: ok -> break                                             \
       :: !ok && tries == LOCK_ATTEMPTS -> tries = 0; break       \
       :: else -> FREE /* the pause */                            \
       fi                                                         \
    od

/* ReadCtrlRecord of the whole record into the record in hand. */
#define READ_RECORD \
    assert(f_whole); r_owner = f_owner; r_seq = f_seq; r_msg = f_msg; r_round = f_round

/* StampAndWrite: NextSequence, then WriteCtrlRecord of the record in hand. */
#define STAMP_AND_WRITE(me)                                                          \
    counter[me]++;                                                                   \
    r_seq = counter[me];                                                             \
    assert(r_seq > lastStamp[me]); /* each process's stamps strictly increase */     \
    lastStamp[me] = r_seq;                                                           \
    f_whole = true; f_owner = r_owner; f_seq = r_seq; f_msg = r_msg; f_round = r_round; \
    gen++; writeHeld = true

/* UnlockRange, then CloseFile. */
inline unlock_and_close(me) {
    d_step { assert(xholder == me); xholder = NOBODY; writeHeld = false }
    close_file(false)
}

/* GetCtrlRecord: open, lock, read, adopt the sequence (before the unlock),
   unlock, close. */
inline get(me) {
    OPEN_AND_LOCK(me, READ_RECORD; counter[me] = r_seq);
    assert(ok);
    unlock_and_close(me)
}

/* SetCtrlRecord: open, lock, read (keptValue), stamp, write, unlock, close. */
inline set(me) {
    OPEN_AND_LOCK(me, assert(f_whole); STAMP_AND_WRITE(me));
    assert(ok);
    unlock_and_close(me)
}

/*
 * VekCtrlWatchWait(watch, seen): Rearm (drain the queue, set the mask),
 * LookAtFile (ReadSequence: pread of the field without a lock; RecordLock:
 * F_OFD_GETLK), Sleep (poll on the inotify descriptor).  The once-a-second
 * look is not modelled: a wait that only that look would end stays asleep
 * for good, so every such wait shows as a deadlock.  A wait that times out
 * (SLICES) sets woke to false.
 */
inline wait(w, seen) {
    locked = false;
    do
    :: d_step { waiting[w] = true; queued[w] = false; closesArmed[w] = locked }  /* Rearm */
        d_step { lookSeq = f_seq; lookGen = gen }           /* LookAtFile: ReadSequence */
        if
        :: lookSeq == seen -> locked = false; sleeping = true /* Unchanged */
        :: else ->
#ifdef NO_LOCK_QUERY
            woke = true; break;
#endif
            if
            :: d_step { xholder == NOBODY && readers == 0 -> woke = true } /* RecordLock: Free */
                break
            :: else ->                                                    /* ChangedButLocked */
#ifdef OLD_WATCH
                sleeping = true;
#else
                sleeping = locked; /* not armed for every close yet: arm, look again */
#endif
                locked = true
            fi
        fi;
        if
        :: !sleeping
        :: sleeping && queued[w] -> sleeping = false           /* Sleep: Notified */
#ifdef SLICES
        :: sleeping && sliceEnded[w] -> woke = false; break /* the slice ran out */
#endif
        fi
    od;
    /* Returned 1: the write that the look saw is no longer under its
       transfer's lock. */
    atomic {
        assert(!woke || !(writeHeld && lookGen == gen));
        waiting[w] = false; queued[w] = false; closesArmed[w] = false; sliceEnded[w] = false;
        lookSeq = 0; lookGen = 0; locked = false; sleeping = false
    }
}

#define LOCALS \
    byte tries; bool ok; bool locked; bool sleeping; bool woke; byte lookSeq; byte lookGen; \
    byte r_owner; byte r_seq; mtype r_msg = NONE; byte r_round

proctype Peer() {
    LOCALS;
    byte expected = 1;
    byte seen;
    do
    :: get(PEER);
        if
        :: r_msg == END -> break
        :: r_msg == REQ && r_round == expected ->
            r_msg = ANS;
            set(PEER);
            d_step { answered = expected; expected++ }
        :: else /* no new request: another writer's record */
        fi;
        seen = r_seq;
        wait(W_PEER, seen)
    od;
    peerDone = true
}

proctype Host(byte me) {
    LOCALS;
    bool whole;
    bool alive;
    byte round = 1;
    byte seen;

#ifdef OLD_ATTACH
    /* DecideTakeOver: LoadCtrlRecord in a transfer of its own (open, lock,
       read, unlock, close), the adoption of the sequence, then the probe
       (ProcessIsRunning) with no lock held */
    OPEN_AND_LOCK(me, whole = f_whole; r_owner = f_owner; r_seq = f_seq);
    if
    :: !ok -> goto refused
    :: else
    fi;
    unlock_and_close(me);
    d_step {
        if
        :: whole -> counter[me] = r_seq
        :: else
        fi;
        alive = whole && running[r_owner] && !(r_owner == me && !attachedOnce[me]);
#ifdef OLD_PIDREUSE
        alive = whole && running[r_owner]
#endif
    }
    if
    :: alive -> goto refused
    :: else
    fi;
    /* InitClient: PutCtrlRecord (open, lock, stamp, write, unlock, close) of
       the initial record, then GetCtrlRecord to read it back */
    r_owner = me; r_msg = NONE; r_round = 0;
    OPEN_AND_LOCK(me, STAMP_AND_WRITE(me));
    if
    :: !ok -> goto refused
    :: else
    fi;
    unlock_and_close(me);
    get(me);
#else
    /* AttachRecord, one transfer: open, lock, read the old record (a
       missing or short file names no owner) and adopt its sequence, probe the
       owner (ProcessIsRunning; the caller's own pid counts as no owner until
       this process has attached once), write the initial record
       (BuildInitialRecord, stamped one above the old number) -- or, with a
       running owner, nothing -- then unlock and close. */
    OPEN_AND_LOCK(me,
        whole = f_whole; r_owner = f_owner; r_seq = f_seq;
        if
        :: whole -> counter[me] = r_seq
        :: else
        fi;
        alive = whole && running[r_owner] && !(r_owner == me && !attachedOnce[me]);
#ifdef OLD_PIDREUSE
        alive = whole && running[r_owner];
#endif
        if
        :: !alive -> r_owner = me; r_msg = NONE; r_round = 0; STAMP_AND_WRITE(me)
        :: else
        fi);
    if
    :: !ok -> goto refused /* ten refusals: attach returns NULL */
    :: else
    fi;
    unlock_and_close(me);
    if
    :: alive -> goto refused
    :: else
    fi;
#endif
    d_step {
        attachedOnce[me] = true;
        clients++;
        attaches++;
        assert(clients <= 1);   /* at most one client */
        assert(f_owner == me)   /* and the record names it */
    }

    /* The client: starts its peer, opens its watch, exchanges ROUNDS rounds. */
    running[PEER] = true;
    run Peer();
    get(me);
    do
    :: round <= ROUNDS ->
        d_step { r_msg = REQ; r_round = round }
        set(me);
        d_step { asked = round; seen = r_seq }
        do
        :: wait(W_HOST, seen);
            get(me);
            if
            :: r_msg == ANS && r_round == round -> taken = round; break
            :: else -> seen = r_seq /* not the answer: another writer's record */
            fi
        od;
        round++
    :: else -> break
    od;
    r_msg = END;
    set(me);
    hostDone = true;
    goto finished;

refused:
    attaches++;
finished:
    /* Once all have returned, exactly one has a handle: no record in the
       choices of init names a running process.  (vekctl init can refuse
       them all and end.) */
#ifndef INIT
    assert(attaches < HOSTS || clients == 1)
#endif
}

/* vekctl show: OpenFileReadOnly, a shared lock, the read, unlock, close. */
proctype Reader() {
    byte tries;
    bool ok;
    do
    :: d_step {
           if
           :: xholder == NOBODY -> readers++; ok = true; tries = 0
           :: else -> tries++; ok = false
           fi
       }
       if
       :: ok -> break
       :: !ok && tries == LOCK_ATTEMPTS -> tries = 0; break
       :: else -> (xholder == NOBODY) /* pause */
       fi
    od;
    if
    :: ok ->
        skip; /* ReadCtrlRecord */
        readers--
    :: else
    fi;
    close_file(true)
}

#ifdef EDITOR
/* vekctl set: EditCtrlRecord -- lock, read, adopt the file's number, change
   an operator's field, stamp, write, unlock, close. */
proctype Editor() {
    LOCALS;
    OPEN_AND_LOCK(EDITOR_PID,
        if
        :: f_whole ->
            READ_RECORD;
            counter[EDITOR_PID] = r_seq;
            STAMP_AND_WRITE(EDITOR_PID)
        :: else /* a short file: nothing is written */
        fi);
    if
    :: ok -> unlock_and_close(EDITOR_PID)
    :: else /* ten refusals over a long exchange: vekctl reports the lock */
    fi
}
#endif

#ifdef INIT
/* vekctl init: AttachRecord for its own pid, by the rule a host's attach
   follows, then the process ends.  It must never write over the record of an
   attached host that runs. */
proctype Init() {
    LOCALS;
    bool whole;
    bool alive;
#ifdef OLD_ATTACH
    /* DecideTakeOver with Inspect: a read-only open, a shared lock, the read,
       unlock, close; the probe with no lock held; then PutCtrlRecord. */
    do
    :: d_step {
           if
           :: xholder == NOBODY -> readers++; ok = true; tries = 0;
               whole = f_whole; r_owner = f_owner; r_seq = f_seq
           :: else -> tries++; ok = false
           fi
       }
       if
       :: ok -> break
       :: !ok && tries == LOCK_ATTEMPTS -> tries = 0; break
       :: else -> xholder == NOBODY /* the pause */
       fi
    od;
    if
    :: ok ->
        readers--;
        close_file(true)
    :: else -> goto ended
    fi;
    d_step {
        if
        :: whole -> counter[INIT_PID] = r_seq
        :: else
        fi;
        alive = whole && running[r_owner] && r_owner != INIT_PID
    }
    if
    :: alive -> goto ended
    :: else
    fi;
    OPEN_AND_LOCK(INIT_PID,
        assert(!(f_whole && attachedOnce[f_owner]));
        r_owner = INIT_PID; r_msg = NONE; r_round = 0; STAMP_AND_WRITE(INIT_PID));
#else
    OPEN_AND_LOCK(INIT_PID,
        whole = f_whole; r_owner = f_owner; r_seq = f_seq;
        if
        :: whole -> counter[INIT_PID] = r_seq
        :: else
        fi;
        alive = whole && running[r_owner] && r_owner != INIT_PID;
        if
        :: !alive ->
            assert(!(f_whole && attachedOnce[f_owner]));
            r_owner = INIT_PID; r_msg = NONE; r_round = 0; STAMP_AND_WRITE(INIT_PID)
        :: else
        fi);
#endif
    if
    :: ok -> unlock_and_close(INIT_PID)
    :: else
    fi;
ended:
    running[INIT_PID] = false
}
#endif

#ifdef SLICES
/* Time: the slices of every waiter run out once nothing else can happen. */
proctype Clock() {
end:
    do
    :: timeout -> d_step { sliceEnded[W_HOST] = waiting[W_HOST]; sliceEnded[W_PEER] = waiting[W_PEER] }
    od
}
#endif

init {
    atomic {
        if
        :: f_whole = false                    /* no file, or one shorter than a record */
        :: f_whole = true; f_owner = NOBODY
        :: f_whole = true; f_owner = GONE     /* the last client ended */
        :: f_whole = true; f_owner = H1       /* an ended process whose pid H1 has now */
        fi;
        f_seq = 1;
        running[H1] = true;
        running[H2] = true;
        run Host(H1);
#if HOSTS > 1
        run Host(H2);
#endif
#if READERS > 0
        run Reader();
#endif
#ifdef EDITOR
        run Editor();
#endif
#ifdef INIT
        running[INIT_PID] = true;
        run Init();
#endif
#ifdef SLICES
        run Clock();
#endif
    }
}

/* Every round's request is answered and taken, and both sides end. */
ltl answered { [] ((asked > taken) -> <> (taken == asked)) }
ltl ends { <> (hostDone && peerDone) }

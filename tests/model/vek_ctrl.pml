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
 *   OLD_READER    vekctl show before: a shared lock around its read
 *   READER_MAY_LOCK  leaves out the assertion that no reader makes a
 *                 transfer wait (to check the watch beside a locking reader)
 *   READ_ONCE     the observer's read asks about the lock once and reads once
 *   RESTART       host 1 is killed once its peer has answered it, at a
 *                 moment where no request of its waits in the file, and
 *                 kept (a zombie); a
 *                 new host (pid 2) with a peer of its own attaches over it
 *   KILL_ANY_MOMENT  RESTART's kill at any moment after the first answer
 *   OLD_PROBE     an ended process that the system still keeps counts as
 *                 running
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
#define KEPT 8 /* a client that ended and that the system still keeps (a zombie) */
#define NPROC 9

/* The owner rule (vek::process::Runs): a process runs while it exists and
   has not ended; one that ended but is still kept has ended. */
#ifdef OLD_PROBE
#define RUNS(p) (running[p] || kept[p])
#else
#define RUNS(p) (running[p])
#endif

/* A reader beside the transfers: a write is then two steps, its first half
   and its second, and the observer's read two reads of two halves each. */
#if READERS > 0
#define HALVES
#endif

mtype = { NONE, REQ, ANS, END };

/* The control file: the record's fields the protocol reads. */
bool f_whole;       /* the file holds a whole record (a missing or short file does not) */
byte f_owner;       /* ownerPid */
byte f_seq;         /* sequence */
mtype f_msg = NONE; /* shortText: the message */
byte f_round;       /* the message's round */
byte f_h1;          /* HALVES: the write whose bytes the record's first half holds */
byte f_h2;          /* ... and its second half */

/* The record's lock (bytes 0..1751, open-file-description locks). */
byte xholder; /* the exclusive holder, NOBODY when none */
byte readers; /* shared holders */

bool running[NPROC]; /* exists and has not ended */
bool kept[NPROC];    /* has ended, but the system still keeps the process */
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
bool readerLocked;  /* OLD_READER: the reader holds its shared lock */
bool killed;        /* RESTART: host 1 has been killed */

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
        queued[W_PEER] = queued[W_PEER] || waiting[W_PEER] && (!readOnly || closesArmed[W_PEER])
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
/* A refusal the reader alone caused: a reader made a transfer wait. */
#ifdef READER_MAY_LOCK
#define READER_REFUSES false
#else
#define READER_REFUSES (readerLocked && xholder == NOBODY)
#endif
#define OPEN_AND_LOCK(me, taken)                                  \
    tries = 0;                                                    \
    do                                                            \
    :: d_step {                                                   \
           if                                                     \
           :: FREE -> xholder = me; ok = true; tries = 0; taken   \
           :: else -> assert(!READER_REFUSES); tries++; ok = false \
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
    gen++; writeHeld = true; f_h1 = gen; SAME_STEP_SECOND_HALF

/* WriteCtrlRecord's second half: a step of its own where a reader could
   read between the halves. */
#ifdef HALVES
#define SAME_STEP_SECOND_HALF skip
#define SECOND_HALF d_step { f_h2 = f_h1 }
#else
#define SAME_STEP_SECOND_HALF f_h2 = f_h1
#define SECOND_HALF skip
#endif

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
    SECOND_HALF;
    unlock_and_close(me)
}

/* A peer's answer: the Set of what its Get read, with ANS.  It never writes
   over another host's record (a host that attached between the two). */
inline answer_set(me) {
    OPEN_AND_LOCK(me, assert(f_whole); assert(f_owner == r_owner); STAMP_AND_WRITE(me));
    assert(ok);
    SECOND_HALF;
    unlock_and_close(me)
}

/*
 * VekCtrlWatchWait(watch, seen): Rearm (drain the queue, set the mask),
 * LookAtFile (ReadSequence: pread of the field without a lock; RecordLock:
 * F_OFD_GETLK), Sleep (poll on the inotify descriptor).  The once-a-second
 * look is not modelled: a wait that only that look would end stays asleep
 * for good, so every such wait shows as a deadlock.  A wait that times out
 * (SLICES) sets woke to false.  With `follows` a process id, it is
 * VekCtrlWatchWaitOrEnd following that process: once the process has ended
 * the wait looks once more (a change there wins) and otherwise returns
 * VEK_CTRL_WATCH_ENDED (`endReturned`).
 */
inline wait(w, seen, follows) {
    locked = false;
    endReturned = false;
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
        :: sleeping && endSeen -> endReturned = true; woke = false; break /* ENDED */
        :: sleeping && !endSeen && queued[w] -> sleeping = false /* Sleep: Notified */
        :: sleeping && !endSeen && follows != NOBODY && !running[follows] ->
            endSeen = true; sleeping = false                    /* Sleep: the process ended */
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
        lookSeq = 0; lookGen = 0; locked = false; sleeping = false; endSeen = false
    }
}

#define LOCALS \
    byte tries; bool ok; bool locked; bool sleeping; bool woke; bool endReturned; bool endSeen; \
    byte lookSeq; byte lookGen; byte r_owner; byte r_seq; mtype r_msg = NONE; byte r_round
/* A process that ends (or is killed) forgets what it held, so that the
   states after its end do not differ by it. */
#define FORGET_LOCALS \
    tries = 0; ok = false; locked = false; sleeping = false; woke = false; endReturned = false; \
    endSeen = false; lookSeq = 0; lookGen = 0; r_owner = 0; r_seq = 0; r_msg = NONE; r_round = 0

/*
 * The peer: one peer for one host.  It serves the host that ownerPid names
 * when it first answers (a request whose host does not run is no request:
 * VekCtrlWatchTrackProcess refuses it), follows that host's process
 * (VekCtrlWatchWaitOrEnd), and ends when ownerPid names another process (a
 * new host attached) or when its host has ended.
 */
proctype Peer(byte me; byte w) {
    LOCALS;
    byte expected = 1;
    byte seen;
    byte myhost = NOBODY;
    do
    :: OPEN_AND_LOCK(me, READ_RECORD; counter[me] = r_seq); /* get(me) */
        if
        :: ok -> unlock_and_close(me)
        :: else ->
            /* Ten refusals: only once its host has ended, when another
               host's exchange keeps the file busy; the peer ends. */
            assert(myhost != NOBODY && !running[myhost]);
            break
        fi;
        if
        :: myhost != NOBODY && r_owner != myhost -> break /* a new host attached */
        :: else
        fi;
        if
        :: r_msg == END -> break
        :: r_msg == REQ && r_round == expected && (myhost != NOBODY || RUNS(r_owner)) ->
            myhost = r_owner;
            r_msg = ANS;
            answer_set(me);
            d_step { answered = expected; expected++ }
        :: else /* no new request: another writer's record */
        fi;
        seen = r_seq;
        wait(w, seen, myhost);
        if
        :: endReturned -> break /* the host it serves has ended */
        :: else
        fi
    od;
    peerDone = true;
    d_step { FORGET_LOCALS; expected = 0; seen = 0; myhost = 0; counter[me] = 0; lastStamp[me] = 0 }
}

/* RESTART: host 1 stops where it is once killed. */
#ifdef RESTART
#define KILLABLE_BEGIN {
#define KILLABLE_END } unless { d_step { killed && me == H1 -> FORGET_LOCALS; whole = false; \
                                  alive = false; round = 0; seen = 0 } }
#else
#define KILLABLE_BEGIN
#define KILLABLE_END
#endif

proctype Host(byte me) {
    LOCALS;
    bool whole;
    bool alive;
    byte round = 1;
    byte seen;
KILLABLE_BEGIN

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
        alive = whole && RUNS(r_owner) && !(r_owner == me && !attachedOnce[me]);
#ifdef OLD_PIDREUSE
        alive = whole && RUNS(r_owner)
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
    SECOND_HALF;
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
        alive = whole && RUNS(r_owner) && !(r_owner == me && !attachedOnce[me]);
#ifdef OLD_PIDREUSE
        alive = whole && RUNS(r_owner);
#endif
        if
        :: !alive -> r_owner = me; r_msg = NONE; r_round = 0; STAMP_AND_WRITE(me)
        :: else
        fi);
    if
    :: !ok -> goto refused /* ten refusals: attach returns NULL */
    :: else
    fi;
    SECOND_HALF;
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

#ifdef RESTART
    /* The restarted host: its exchange with a peer of its own is host 1's,
       checked in every other run; here it reads its record once, beside
       host 1's peer, which must end without writing over it. */
    if
    :: me == H2 -> get(me); assert(r_owner == H2); goto finished
    :: else
    fi;
#endif
    /* The client: starts its peer, opens its watch, exchanges ROUNDS rounds. */
    running[PEER] = true;
    run Peer(PEER, W_PEER);
    get(me);
    do
    :: round <= ROUNDS ->
        d_step { r_msg = REQ; r_round = round }
        set(me);
        d_step { asked = round; seen = r_seq }
        do
        :: wait(W_HOST, seen, NOBODY);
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
#ifdef RESTART
    assert(me != H2); /* the restarted host attaches */
#endif
finished:
    /* Once all have returned, exactly one has a handle: no record in the
       choices of init names a running process.  (vekctl init can refuse
       them all and end.) */
#ifndef INIT
    assert(attaches < HOSTS || clients == 1)
#endif
KILLABLE_END
}

#ifdef OLD_READER
/* vekctl show before: OpenFileReadOnly, a shared lock, the read, unlock,
   close.  Its lock refuses every transfer that tries meanwhile. */
proctype Reader() {
    byte tries;
    bool ok;
    byte a1;
    byte b1;
    do
    :: d_step {
           if
           :: xholder == NOBODY -> readers++; readerLocked = true; ok = true; tries = 0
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
        a1 = f_h1; /* ReadCtrlRecord */
        b1 = f_h2;
        d_step { readers--; readerLocked = false };
        assert(a1 == b1)
    :: else
    fi;
    close_file(true)
}
#else
/*
 * vekctl show: VekCtrlWatchRead, which takes no lock.  An attempt asks about
 * the lock (F_OFD_GETLK), reads, asks again, reads again; it is accepted when
 * neither question found the lock held and the two reads agree.  A lock found
 * held is waited out (until a close, or the look a second later); reads that
 * differ are made again.  Each read takes the record's two halves one after
 * the other, so it can fall into a write at any point.
 */
proctype Reader() {
    byte a1;   /* the first read: the write whose bytes its first half got */
    byte b1;   /* ... and its second half */
    bool same; /* the second read so far equals the first */
    bool free;
    do
    :: d_step { free = FREE };                     /* F_OFD_GETLK */
        if
        :: !free -> FREE                           /* Held: until a close */
        :: else ->
            a1 = f_h1;                             /* the first read */
            b1 = f_h2;
#ifdef READ_ONCE
            break;
#endif
            d_step { free = FREE };                /* F_OFD_GETLK again */
            if
            :: !free -> d_step { a1 = 0; b1 = 0 }; FREE
            :: else ->
                same = (a1 == f_h1);               /* the second read */
                same = same && b1 == f_h2;
                if
                :: same -> break                   /* Whole */
                :: else -> d_step { a1 = 0; b1 = 0 } /* Differ: once more */
                fi
            fi
        fi
    od;
    assert(a1 == b1); /* never a torn record */
    d_step { a1 = 0; b1 = 0; same = false; free = false };
    close_file(true)
}
#endif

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
    :: ok -> SECOND_HALF; unlock_and_close(EDITOR_PID)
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
        alive = whole && RUNS(r_owner) && r_owner != INIT_PID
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
        alive = whole && RUNS(r_owner) && r_owner != INIT_PID;
        if
        :: !alive ->
            assert(!(f_whole && attachedOnce[f_owner]));
            r_owner = INIT_PID; r_msg = NONE; r_round = 0; STAMP_AND_WRITE(INIT_PID)
        :: else
        fi);
#endif
    if
    :: ok -> SECOND_HALF; unlock_and_close(INIT_PID)
    :: else
    fi;
ended:
    running[INIT_PID] = false
}
#endif

#ifdef RESTART
/*
 * The kill: host 1 is killed (SIGKILL) mid-exchange, once its peer has
 * answered it (a peer that has answered nobody yet serves the next host
 * that asks), at a moment where no request of its waits in the file
 * (KILL_ANY_MOMENT: at any moment after that first answer).  The
 * system closes its descriptors (a transfer's lock goes with its
 * descriptor: IN_CLOSE_WRITE; the watch's read-only one: IN_CLOSE_NOWRITE)
 * and keeps the process, ended: its parent has not reaped it.  Then the
 * host is started again: pid 2, with a peer of its own.
 */
proctype Killer() {
    d_step {
#ifdef KILL_ANY_MOMENT
        answered > 0 ->
#else
        answered > 0 && f_msg != REQ ->
#endif
        killed = true;
        running[H1] = false;
        kept[H1] = true;
        clients--;
        counter[H1] = 0; lastStamp[H1] = 0;   /* what it held goes with it */
        asked = 0; answered = 0; taken = 0;   /* the new host's rounds start again */
        queued[W_PEER] = queued[W_PEER] || waiting[W_PEER] && (xholder == H1 || closesArmed[W_PEER]);
        if
        :: xholder == H1 -> xholder = NOBODY; writeHeld = false
        :: else
        fi;
        waiting[W_HOST] = false; queued[W_HOST] = false; closesArmed[W_HOST] = false;
        sliceEnded[W_HOST] = false
    }
    run Host(H2)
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
#ifdef RESTART
        :: f_whole = false /* the first host's start is not what RESTART is about */
#else
        :: f_whole = false                    /* no file, or one shorter than a record */
        :: f_whole = true; f_owner = NOBODY
        :: f_whole = true; f_owner = GONE     /* the last client ended */
        :: f_whole = true; f_owner = H1       /* an ended process whose pid H1 has now */
        :: f_whole = true; f_owner = KEPT     /* a client that ended and is still kept */
#endif
        fi;
        kept[KEPT] = true;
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
#ifdef RESTART
        run Killer();
#endif
    }
}

/* Every round's request is answered and taken, and both sides end. */
ltl answered { [] ((asked > taken) -> <> (taken == asked)) }
ltl ends { <> (hostDone && peerDone) }

; Object dispatch in the style of the richards benchmark, as richards.lua:
; a scheduler runs six tasks (an idle task, a worker, two handlers, two
; devices) that pass packets to each other; every task, control block and
; packet is a table whose methods are found through its class (the
; metatable's __index) and called through SELF. The idle task runs 300,000
; times and picks the device to wake from a pseudo-random sequence. The
; language's truth values are the numbers 1 and 0; a missing link is 0.
; Task ids: idle 1, worker 2, handlers 3 and 4, devices 5 and 6; packet
; kinds: device 0, work 1. Returns queued packets * 100000 + holds.
.function pnew                  ; Packet.new(link, id, kind)
.params 3
.upvalues 1
    GETGLOBAL 3, "setmetatable"
    NEWTABLE 4, 0, 3
    SETTABLE 4, "next", 0
    SETTABLE 4, "id", 1
    SETTABLE 4, "kind", 2
    SETTABLE 4, "a1", #0
    NEWTABLE 5, 4, 0            ; a2 = {0, 0, 0, 0}
    LOADNUM 6, 0
    LOADNUM 7, 0
    LOADNUM 8, 0
    LOADNUM 9, 0
    SETLIST 5, 3
    SETTABLE 4, "a2", 5
    GETUPVAL 5, 0
    CALL 3, 3, 2
    RETURN 3, 2
.end
.function addto                 ; Packet:addTo(queue): appends self, gives the head
.params 2
    SETTABLE 0, "next", #0
    TESTSET 2, 1, 0
    JUMP retself
    MOVE 2, 1                   ; peek
    GETTABLE 3, 2, "next"
walk: TESTSET 4, 3, 0
    JUMP last
    MOVE 2, 3
    GETTABLE 3, 2, "next"
    JUMP walk
last: SETTABLE 2, "next", 0
    RETURN 1, 2
retself: RETURN 0, 2
.end
.function tnew                  ; Tcb.new(link, id, priority, queue, task)
.params 5
.upvalues 1
    GETGLOBAL 5, "setmetatable"
    NEWTABLE 6, 0, 3
    SETTABLE 6, "link", 0
    SETTABLE 6, "id", 1
    SETTABLE 6, "priority", 2
    SETTABLE 6, "queue", 3
    SETTABLE 6, "task", 4
    NOT 7, 3
    NOT 7, 7
    SETTABLE 6, "pending", 7
    SETTABLE 6, "waiting", #1
    SETTABLE 6, "held", #0
    GETUPVAL 7, 0
    CALL 5, 3, 2
    RETURN 5, 2
.end
.function tsuspended            ; Tcb:isHeldOrSuspended()
.params 1
    GETTABLE 1, 0, "held"
    TESTSET 2, 1, 1
    JUMP done
    GETTABLE 1, 0, "waiting"
    TESTSET 2, 1, 0
    JUMP done
    GETTABLE 1, 0, "pending"
    NOT 1, 1
    RETURN 1, 2
done: RETURN 2, 2
.end
.function trun                  ; Tcb:run()
.params 1
    LOADNUM 1, 0                ; packet
    GETTABLE 2, 0, "waiting"
    TESTSET 3, 2, 0
    JUMP call
    GETTABLE 2, 0, "pending"
    TESTSET 3, 2, 0
    JUMP call
    GETTABLE 2, 0, "held"
    TESTSET 3, 2, 1
    JUMP call
    GETTABLE 1, 0, "queue"
    GETTABLE 2, 1, "next"
    SETTABLE 0, "queue", 2
    NOT 2, 2
    NOT 2, 2
    SETTABLE 0, "pending", 2
    SETTABLE 0, "waiting", #0
call: GETTABLE 2, 0, "task"
    SELF 2, 2, "run"
    MOVE 4, 1
    TAILCALL 2, 3, 0
    RETURN 2, 0
.end
.function tadd                  ; Tcb:checkPriorityAdd(task, packet)
.params 3
    GETTABLE 3, 0, "queue"
    TESTSET 4, 3, 0
    JUMP empty
    SELF 4, 2, "addTo"
    MOVE 6, 3
    CALL 4, 3, 2
    SETTABLE 0, "queue", 4
    RETURN 1, 2
empty: SETTABLE 0, "queue", 2
    SETTABLE 0, "pending", #1
    GETTABLE 4, 0, "priority"
    GETTABLE 5, 1, "priority"
    LT 1, 5, 4
    JUMP self
    RETURN 1, 2
self: RETURN 0, 2
.end
.function snew                  ; Scheduler.new()
.upvalues 1
    GETGLOBAL 0, "setmetatable"
    NEWTABLE 1, 0, 3
    SETTABLE 1, "queueCount", #0
    SETTABLE 1, "holdCount", #0
    NEWTABLE 2, 0, 0
    SETTABLE 1, "blocks", 2
    SETTABLE 1, "list", #0
    SETTABLE 1, "current", #0
    SETTABLE 1, "currentId", #0
    GETUPVAL 2, 0
    CALL 0, 3, 2
    RETURN 0, 2
.end
.function saddtask              ; Scheduler:addTask(id, priority, queue, task)
.params 5
.upvalues 1
    GETUPVAL 5, 0
    GETTABLE 5, 5, "new"
    GETTABLE 6, 0, "list"
    MOVE 7, 1
    MOVE 8, 2
    MOVE 9, 3
    MOVE 10, 4
    CALL 5, 6, 2
    SETTABLE 0, "list", 5
    SETTABLE 0, "current", 5
    GETTABLE 6, 0, "blocks"
    SETTABLE 6, 1, 5
    RETURN 0, 1
.end
.function sschedule             ; Scheduler:schedule()
.params 1
    GETTABLE 1, 0, "list"
loop: TESTSET 2, 1, 0
    JUMP done
    SELF 2, 1, "isHeldOrSuspended"
    CALL 2, 2, 2
    TESTSET 3, 2, 1
    JUMP skip
    SETTABLE 0, "current", 1
    GETTABLE 2, 1, "id"
    SETTABLE 0, "currentId", 2
    SELF 2, 1, "run"
    CALL 2, 2, 2
    MOVE 1, 2
    JUMP loop
skip: GETTABLE 1, 1, "link"
    JUMP loop
done: RETURN 0, 1
.end
.function srelease              ; Scheduler:release(id)
.params 2
    GETTABLE 2, 0, "blocks"
    GETTABLE 2, 2, 1
    SETTABLE 2, "held", #0
    GETTABLE 3, 2, "priority"
    GETTABLE 4, 0, "current"
    GETTABLE 5, 4, "priority"
    LT 1, 5, 3
    JUMP tcb
    RETURN 4, 2
tcb: RETURN 2, 2
.end
.function shold                 ; Scheduler:holdCurrent()
.params 1
    GETTABLE 1, 0, "holdCount"
    ADD 1, 1, #1
    SETTABLE 0, "holdCount", 1
    GETTABLE 1, 0, "current"
    SETTABLE 1, "held", #1
    GETTABLE 2, 1, "link"
    RETURN 2, 2
.end
.function ssuspend              ; Scheduler:suspendCurrent()
.params 1
    GETTABLE 1, 0, "current"
    SETTABLE 1, "waiting", #1
    RETURN 1, 2
.end
.function squeue                ; Scheduler:queue(packet)
.params 2
    GETTABLE 2, 0, "blocks"
    GETTABLE 3, 1, "id"
    GETTABLE 2, 2, 3
    GETTABLE 3, 0, "queueCount"
    ADD 3, 3, #1
    SETTABLE 0, "queueCount", 3
    SETTABLE 1, "next", #0
    GETTABLE 3, 0, "currentId"
    SETTABLE 1, "id", 3
    SELF 3, 2, "checkPriorityAdd"
    GETTABLE 5, 0, "current"
    MOVE 6, 1
    TAILCALL 3, 4, 0
    RETURN 3, 0
.end
.function inew                  ; IdleTask.new(scheduler, seed, count)
.params 3
.upvalues 1
    GETGLOBAL 3, "setmetatable"
    NEWTABLE 4, 0, 2
    SETTABLE 4, "scheduler", 0
    SETTABLE 4, "seed", 1
    SETTABLE 4, "count", 2
    GETUPVAL 5, 0
    CALL 3, 3, 2
    RETURN 3, 2
.end
.function irun                  ; IdleTask:run(packet)
.params 2
    GETTABLE 2, 0, "count"
    SUB 2, 2, #1
    SETTABLE 0, "count", 2
    EQ 1, 2, #0
    JUMP hold
    GETTABLE 2, 0, "seed"
    MUL 2, 2, #75
    ADD 2, 2, #74
    MOD 2, 2, #65537
    SETTABLE 0, "seed", 2
    MOD 2, 2, #2
    EQ 1, 2, #0
    JUMP deva
    GETTABLE 2, 0, "scheduler"
    SELF 2, 2, "release"
    LOADNUM 4, 6
    TAILCALL 2, 3, 0
    RETURN 2, 0
deva: GETTABLE 2, 0, "scheduler"
    SELF 2, 2, "release"
    LOADNUM 4, 5
    TAILCALL 2, 3, 0
    RETURN 2, 0
hold: GETTABLE 2, 0, "scheduler"
    SELF 2, 2, "holdCurrent"
    TAILCALL 2, 2, 0
    RETURN 2, 0
.end
.function dnew                  ; DeviceTask.new(scheduler)
.params 1
.upvalues 1
    GETGLOBAL 1, "setmetatable"
    NEWTABLE 2, 0, 1
    SETTABLE 2, "scheduler", 0
    SETTABLE 2, "pending", #0
    GETUPVAL 3, 0
    CALL 1, 3, 2
    RETURN 1, 2
.end
.function drun                  ; DeviceTask:run(packet)
.params 2
    TESTSET 2, 1, 0
    JUMP nopacket
    SETTABLE 0, "pending", 1
    GETTABLE 2, 0, "scheduler"
    SELF 2, 2, "holdCurrent"
    TAILCALL 2, 2, 0
    RETURN 2, 0
nopacket: GETTABLE 2, 0, "pending"
    TESTSET 3, 2, 0
    JUMP suspend
    SETTABLE 0, "pending", #0
    GETTABLE 3, 0, "scheduler"
    SELF 3, 3, "queue"
    MOVE 5, 2
    TAILCALL 3, 3, 0
    RETURN 3, 0
suspend: GETTABLE 3, 0, "scheduler"
    SELF 3, 3, "suspendCurrent"
    TAILCALL 3, 2, 0
    RETURN 3, 0
.end
.function wnew                  ; WorkerTask.new(scheduler)
.params 1
.upvalues 1
    GETGLOBAL 1, "setmetatable"
    NEWTABLE 2, 0, 2
    SETTABLE 2, "scheduler", 0
    SETTABLE 2, "destination", #3
    SETTABLE 2, "count", #0
    GETUPVAL 3, 0
    CALL 1, 3, 2
    RETURN 1, 2
.end
.function wrun                  ; WorkerTask:run(packet)
.params 2
    TESTSET 2, 1, 0
    JUMP suspend
    GETTABLE 2, 0, "destination"
    EQ 1, 2, #3
    JUMP tob
    SETTABLE 0, "destination", #3
    JUMP go
tob: SETTABLE 0, "destination", #4
go: GETTABLE 2, 0, "destination"
    SETTABLE 1, "id", 2
    SETTABLE 1, "a1", #0
    GETTABLE 2, 1, "a2"         ; data
    LOADCONST 3, #-1            ; i = 0 .. 3
    LOADNUM 4, 3
    LOADNUM 5, 1
    JUMP test
body: GETTABLE 6, 0, "count"
    ADD 6, 6, #1
    SETTABLE 0, "count", 6
    LT 1, #26, 6
    JUMP wrap
    JUMP store
wrap: SETTABLE 0, "count", #1
store: GETTABLE 6, 0, "count"
    SETTABLE 2, 3, 6
test: FORLOOP 3, body
    GETTABLE 3, 0, "scheduler"
    SELF 3, 3, "queue"
    MOVE 5, 1
    TAILCALL 3, 3, 0
    RETURN 3, 0
suspend: GETTABLE 2, 0, "scheduler"
    SELF 2, 2, "suspendCurrent"
    TAILCALL 2, 2, 0
    RETURN 2, 0
.end
.function hnew                  ; HandlerTask.new(scheduler)
.params 1
.upvalues 1
    GETGLOBAL 1, "setmetatable"
    NEWTABLE 2, 0, 2
    SETTABLE 2, "scheduler", 0
    SETTABLE 2, "work", #0
    SETTABLE 2, "devices", #0
    GETUPVAL 3, 0
    CALL 1, 3, 2
    RETURN 1, 2
.end
.function hrun                  ; HandlerTask:run(packet)
.params 2
    TESTSET 2, 1, 0
    JUMP queues
    GETTABLE 2, 1, "kind"
    EQ 1, 2, #1
    JUMP work
    SELF 2, 1, "addTo"
    GETTABLE 4, 0, "devices"
    CALL 2, 3, 2
    SETTABLE 0, "devices", 2
    JUMP queues
work: SELF 2, 1, "addTo"
    GETTABLE 4, 0, "work"
    CALL 2, 3, 2
    SETTABLE 0, "work", 2
queues: GETTABLE 2, 0, "work"
    TESTSET 3, 2, 0
    JUMP suspend
    GETTABLE 3, 2, "a1"         ; count
    LT 1, 3, #4
    JUMP room
    GETTABLE 4, 2, "next"
    SETTABLE 0, "work", 4
    GETTABLE 4, 0, "scheduler"
    SELF 4, 4, "queue"
    MOVE 6, 2
    TAILCALL 4, 3, 0
    RETURN 4, 0
room: GETTABLE 4, 0, "devices"
    TESTSET 5, 4, 0
    JUMP suspend
    GETTABLE 5, 4, "next"
    SETTABLE 0, "devices", 5
    GETTABLE 5, 2, "a2"
    GETTABLE 5, 5, 3
    SETTABLE 4, "a1", 5
    ADD 5, 3, #1
    SETTABLE 2, "a1", 5
    GETTABLE 5, 0, "scheduler"
    SELF 5, 5, "queue"
    MOVE 7, 4
    TAILCALL 5, 3, 0
    RETURN 5, 0
suspend: GETTABLE 2, 0, "scheduler"
    SELF 2, 2, "suspendCurrent"
    TAILCALL 2, 2, 0
    RETURN 2, 0
.end
    NEWTABLE 0, 0, 0            ; Packet
    SETTABLE 0, "__index", 0
    CLOSURE 8, pnew
    MOVE 0, 0
    SETTABLE 0, "new", 8
    CLOSURE 8, addto
    SETTABLE 0, "addTo", 8
    NEWTABLE 1, 0, 0            ; Tcb
    SETTABLE 1, "__index", 1
    CLOSURE 8, tnew
    MOVE 0, 1
    SETTABLE 1, "new", 8
    CLOSURE 8, tsuspended
    SETTABLE 1, "isHeldOrSuspended", 8
    CLOSURE 8, trun
    SETTABLE 1, "run", 8
    CLOSURE 8, tadd
    SETTABLE 1, "checkPriorityAdd", 8
    NEWTABLE 2, 0, 0            ; Scheduler
    SETTABLE 2, "__index", 2
    CLOSURE 8, snew
    MOVE 0, 2
    SETTABLE 2, "new", 8
    CLOSURE 8, saddtask
    MOVE 0, 1
    SETTABLE 2, "addTask", 8
    CLOSURE 8, sschedule
    SETTABLE 2, "schedule", 8
    CLOSURE 8, srelease
    SETTABLE 2, "release", 8
    CLOSURE 8, shold
    SETTABLE 2, "holdCurrent", 8
    CLOSURE 8, ssuspend
    SETTABLE 2, "suspendCurrent", 8
    CLOSURE 8, squeue
    SETTABLE 2, "queue", 8
    NEWTABLE 3, 0, 0            ; IdleTask
    SETTABLE 3, "__index", 3
    CLOSURE 8, inew
    MOVE 0, 3
    SETTABLE 3, "new", 8
    CLOSURE 8, irun
    SETTABLE 3, "run", 8
    NEWTABLE 4, 0, 0            ; DeviceTask
    SETTABLE 4, "__index", 4
    CLOSURE 8, dnew
    MOVE 0, 4
    SETTABLE 4, "new", 8
    CLOSURE 8, drun
    SETTABLE 4, "run", 8
    NEWTABLE 5, 0, 0            ; WorkerTask
    SETTABLE 5, "__index", 5
    CLOSURE 8, wnew
    MOVE 0, 5
    SETTABLE 5, "new", 8
    CLOSURE 8, wrun
    SETTABLE 5, "run", 8
    NEWTABLE 6, 0, 0            ; HandlerTask
    SETTABLE 6, "__index", 6
    CLOSURE 8, hnew
    MOVE 0, 6
    SETTABLE 6, "new", 8
    CLOSURE 8, hrun
    SETTABLE 6, "run", 8
    GETTABLE 9, 2, "new"        ; s = Scheduler.new()
    CALL 9, 1, 2
    SELF 10, 9, "addTask"       ; the idle task, running
    LOADNUM 12, 1
    LOADNUM 13, 0
    LOADNUM 14, 0
    GETTABLE 15, 3, "new"
    MOVE 16, 9
    LOADNUM 17, 1
    LOADCONST 18, #300000
    CALL 15, 4, 2
    CALL 10, 6, 1
    GETTABLE 10, 9, "current"
    SETTABLE 10, "waiting", #0
    SETTABLE 10, "pending", #0
    GETTABLE 10, 0, "new"       ; the worker with two work packets
    GETTABLE 11, 0, "new"
    LOADNUM 12, 0
    LOADNUM 13, 2
    LOADNUM 14, 1
    CALL 11, 4, 2
    LOADNUM 12, 2
    LOADNUM 13, 1
    CALL 10, 4, 2
    SELF 11, 9, "addTask"
    LOADNUM 13, 2
    LOADCONST 14, #1000
    MOVE 15, 10
    GETTABLE 16, 5, "new"
    MOVE 17, 9
    CALL 16, 2, 2
    CALL 11, 6, 1
    GETTABLE 10, 0, "new"       ; handler A with three packets for device A
    GETTABLE 11, 0, "new"
    GETTABLE 12, 0, "new"
    LOADNUM 13, 0
    LOADNUM 14, 5
    LOADNUM 15, 0
    CALL 12, 4, 2
    LOADNUM 13, 5
    LOADNUM 14, 0
    CALL 11, 4, 2
    LOADNUM 12, 5
    LOADNUM 13, 0
    CALL 10, 4, 2
    SELF 11, 9, "addTask"
    LOADNUM 13, 3
    LOADCONST 14, #2000
    MOVE 15, 10
    GETTABLE 16, 6, "new"
    MOVE 17, 9
    CALL 16, 2, 2
    CALL 11, 6, 1
    GETTABLE 10, 0, "new"       ; handler B with three packets for device B
    GETTABLE 11, 0, "new"
    GETTABLE 12, 0, "new"
    LOADNUM 13, 0
    LOADNUM 14, 6
    LOADNUM 15, 0
    CALL 12, 4, 2
    LOADNUM 13, 6
    LOADNUM 14, 0
    CALL 11, 4, 2
    LOADNUM 12, 6
    LOADNUM 13, 0
    CALL 10, 4, 2
    SELF 11, 9, "addTask"
    LOADNUM 13, 4
    LOADCONST 14, #3000
    MOVE 15, 10
    GETTABLE 16, 6, "new"
    MOVE 17, 9
    CALL 16, 2, 2
    CALL 11, 6, 1
    SELF 10, 9, "addTask"       ; the two devices
    LOADNUM 12, 5
    LOADCONST 13, #4000
    LOADNUM 14, 0
    GETTABLE 15, 4, "new"
    MOVE 16, 9
    CALL 15, 2, 2
    CALL 10, 6, 1
    SELF 10, 9, "addTask"
    LOADNUM 12, 6
    LOADCONST 13, #5000
    LOADNUM 14, 0
    GETTABLE 15, 4, "new"
    MOVE 16, 9
    CALL 15, 2, 2
    CALL 10, 6, 1
    SELF 10, 9, "schedule"
    CALL 10, 2, 1
    GETTABLE 10, 9, "queueCount"
    MUL 10, 10, #100000
    GETTABLE 11, 9, "holdCount"
    ADD 10, 10, 11
    RETURN 10, 2

; Classes three deep, as classes.lua: an instance's methods are found
; through its class (Leaf), the class's parent (Mid) and the parent's
; parent (Base), each a metatable whose __index is the class itself.
; 3,000,000 calls of run, each calling twice, which calls step twice.
; The instances are kept from index 0 (the Lua version's from 1).
.function step                  ; Base.step(self, x)
.params 2
    GETTABLE 2, 0, "k"
    ADD 2, 1, 2
    RETURN 2, 2
.end
.function twice                 ; Mid.twice(self, x)
.params 2
    SELF 2, 0, "step"
    SELF 4, 0, "step"
    MOVE 6, 1
    CALL 4, 3, 2                ; self:step(x)
    CALL 2, 3, 2                ; self:step(that)
    RETURN 2, 2
.end
.function run                   ; Leaf.run(self, x)
.params 2
    SELF 2, 0, "twice"
    MOVE 4, 1
    CALL 2, 3, 2
    GETTABLE 3, 0, "k"
    SUB 2, 2, 3
    RETURN 2, 2
.end
    NEWTABLE 0, 0, 2            ; Base
    SETTABLE 0, "__index", 0
    CLOSURE 10, step
    SETTABLE 0, "step", 10
    GETGLOBAL 1, "setmetatable"
    NEWTABLE 2, 0, 2
    MOVE 3, 0
    CALL 1, 3, 2                ; Mid
    SETTABLE 1, "__index", 1
    CLOSURE 10, twice
    SETTABLE 1, "twice", 10
    GETGLOBAL 2, "setmetatable"
    NEWTABLE 3, 0, 2
    MOVE 4, 1
    CALL 2, 3, 2                ; Leaf
    SETTABLE 2, "__index", 2
    CLOSURE 10, run
    SETTABLE 2, "run", 10
    NEWTABLE 3, 26, 0           ; objects, room for 16
    LOADNUM 5, 0
    LOADNUM 6, 16
    LOADNUM 7, 1
    JUMP otest
obody: GETGLOBAL 10, "setmetatable"
    NEWTABLE 11, 0, 1
    SETTABLE 11, "k", 5
    MOVE 12, 2
    CALL 10, 3, 2
    SUB 11, 5, #1
    SETTABLE 3, 11, 10          ; objects[i - 1] = {k = i}
otest: FORLOOP 5, obody
    LOADNUM 4, 0                ; total
    LOADNUM 5, 0
    LOADCONST 6, #3000000
    LOADNUM 7, 1
    JUMP test
body: MOD 10, 5, #16
    GETTABLE 10, 3, 10
    SELF 10, 10, "run"
    MOVE 12, 5
    CALL 10, 3, 2
    ADD 4, 4, 10
test: FORLOOP 5, body
    RETURN 4, 2

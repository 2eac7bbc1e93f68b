; Closures made each round and called through, as compose.lua: ten adders
; composed into one function (each composition a closure over the two
; before it), and a counter pair sharing one upvalue; 200,000 rounds.
; Returns the sum of what the composed functions and the counters gave.
.function adder                 ; adder(k)
.params 1
.function add                   ; function(x) return x + k end
.params 1
.upvalues 1                     ; k
    GETUPVAL 1, 0
    ADD 1, 0, 1
    RETURN 1, 2
.end
    CLOSURE 1, add
    MOVE 0, 0
    RETURN 1, 2
.end
.function compose               ; compose(f, g)
.params 2
.function composed              ; function(x) return g(f(x)) end
.params 1
.upvalues 2                     ; f, g
    GETUPVAL 1, 1
    GETUPVAL 2, 0
    MOVE 3, 0
    CALL 2, 2, 2
    TAILCALL 1, 2, 0
    RETURN 1, 0
.end
    CLOSURE 2, composed
    MOVE 0, 0
    MOVE 0, 1
    RETURN 2, 2
.end
.function counter               ; counter() -> inc, get
.function inc
.upvalues 1                     ; n
    GETUPVAL 0, 0
    ADD 0, 0, #1
    SETUPVAL 0, 0
    RETURN 0, 2
.end
.function get
.upvalues 1                     ; n
    GETUPVAL 0, 0
    RETURN 0, 2
.end
    LOADNUM 0, 0
    CLOSURE 1, inc
    MOVE 0, 0
    CLOSURE 2, get
    MOVE 0, 0
    RETURN 1, 3
.end
    CLOSURE 0, adder
    CLOSURE 1, compose
    CLOSURE 2, counter
    LOADNUM 3, 0
    LOADNUM 4, 0
    LOADCONST 5, #200000
    LOADNUM 6, 1
    JUMP rounds
round: MOVE 7, 0                ; f = adder(1)
    LOADNUM 8, 1
    CALL 7, 2, 2
    LOADNUM 8, 1                ; for k = 2, 10
    LOADNUM 9, 10
    LOADNUM 10, 1
    JUMP ks
kbody: MOVE 11, 1               ; f = compose(f, adder(k))
    MOVE 12, 7
    MOVE 13, 0
    MOVE 14, 8
    CALL 13, 2, 2
    CALL 11, 3, 2
    MOVE 7, 11
ks: FORLOOP 8, kbody
    MOVE 11, 2                  ; inc, get = counter()
    CALL 11, 1, 3
    MOVE 13, 11
    CALL 13, 1, 1
    MOVE 13, 11
    CALL 13, 1, 1
    MOVE 13, 7                  ; total = total + f(r) + get()
    MOVE 14, 4
    CALL 13, 2, 2
    ADD 3, 3, 13
    MOVE 13, 12
    CALL 13, 1, 2
    ADD 3, 3, 13
rounds: FORLOOP 4, round
    RETURN 3, 2

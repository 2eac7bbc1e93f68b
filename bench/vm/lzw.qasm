; LZW compression of a text of 1,000,000 bytes, as lzw.lua: words from a
; list of sixteen, drawn by a linear congruential generator and joined by
; spaces with Concat, compressed with a dictionary keyed by strings that
; starts with the 256 texts of one byte and grows by one entry per code
; given out; each byte is cut out of the text with MidStr in turn and each
; longer string tested with HaveItem. Returns the number of codes plus the
; dictionary's size. R0 the words, R1 the seed, R2 nextrand, R3 the parts,
; R4 the text's size, R5 the parts' count, R6 the text, R7 the dictionary,
; R8 its size, R9 MidStr, R10 HaveItem, R11 the codes, R12 their count,
; R13 w, R14-R16 the bytes, R17 c, R18 w .. c.
.function nextrand              ; nextrand(n): upvalue seed
.params 1
.upvalues 1
    GETUPVAL 1, 0
    MUL 1, 1, #3877
    ADD 1, 1, #29573
    MOD 1, 1, #139968
    SETUPVAL 1, 0
    MUL 1, 1, 0
    INTDIV 1, 1, #139968
    RETURN 1, 2
.end
    NEWTABLE 0, 26, 0
    LOADCONST 1, "the"
    LOADCONST 2, "quick"
    LOADCONST 3, "brown"
    LOADCONST 4, "fox"
    LOADCONST 5, "jumps"
    LOADCONST 6, "over"
    LOADCONST 7, "lazy"
    LOADCONST 8, "dog"
    LOADCONST 9, "pack"
    LOADCONST 10, "my"
    LOADCONST 11, "box"
    LOADCONST 12, "with"
    LOADCONST 13, "five"
    LOADCONST 14, "dozen"
    LOADCONST 15, "liquor"
    LOADCONST 16, "jugs"
    SETLIST 0, 15
    LOADNUM 1, 17
    CLOSURE 2, nextrand
    MOVE 0, 1
    NEWTABLE 3, 0, 0
    LOADNUM 4, 0
    LOADNUM 5, 0
wp: LT 1, 4, #1000000           ; while size < 1000000
    JUMP part
    JUMP made
part: MOVE 6, 2
    LOADNUM 7, 16
    CALL 6, 2, 2
    GETTABLE 6, 0, 6
    SETTABLE 3, 5, 6
    ADD 5, 5, #1
    GETGLOBAL 7, "strlen"
    MOVE 8, 6
    CALL 7, 2, 2
    ADD 4, 4, 7
    ADD 4, 4, #1
    JUMP wp
made: GETGLOBAL 6, "midstr"     ; text = MidStr(Concat(parts, " "), 0, 1000000)
    GETGLOBAL 7, "concat"
    MOVE 8, 3
    LOADCONST 9, " "
    CALL 7, 3, 2
    LOADNUM 8, 0
    LOADCONST 9, #1000000
    CALL 6, 4, 2
    NEWTABLE 7, 0, 0            ; dict[ByteChr(i)] = i
    LOADCONST 14, #-1
    LOADNUM 15, 255
    LOADNUM 16, 1
    JUMP td
bd: GETGLOBAL 17, "bytechr"
    MOVE 18, 14
    CALL 17, 2, 2
    SETTABLE 7, 17, 14
td: FORLOOP 14, bd
    LOADNUM 8, 256
    GETGLOBAL 9, "midstr"
    GETGLOBAL 10, "haveitem"
    NEWTABLE 11, 0, 0
    LOADNUM 12, 0
    LOADCONST 13, ""
    LOADCONST 14, #-1           ; i = 0 .. StrLen(text) - 1
    GETGLOBAL 15, "strlen"
    MOVE 16, 6
    CALL 15, 2, 2
    SUB 15, 15, #1
    LOADNUM 16, 1
    JUMP ti
bi: MOVE 17, 9                  ; c = MidStr(text, i, 1)
    MOVE 18, 6
    MOVE 19, 14
    LOADNUM 20, 1
    CALL 17, 4, 2
    MOVE 18, 13                 ; wc = w .. c
    MOVE 19, 17
    CONCAT 18, 18, 19
    MOVE 19, 10                 ; HaveItem(dict, wc)
    MOVE 20, 7
    MOVE 21, 18
    CALL 19, 3, 2
    EQ 1, 19, #0
    JUMP new
    MOVE 13, 18
    JUMP ti
new: GETTABLE 19, 7, 13         ; out[codes] = dict[w]
    SETTABLE 11, 12, 19
    ADD 12, 12, #1
    SETTABLE 7, 18, 8
    ADD 8, 8, #1
    MOVE 13, 17
ti: FORLOOP 14, bi
    GETTABLE 19, 7, 13
    SETTABLE 11, 12, 19
    ADD 12, 12, #1
    ADD 12, 12, 8
    RETURN 12, 2

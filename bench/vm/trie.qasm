; A trie of 100,000 words, as trie.lua: words of 3 to 10 letters from the
; first twelve of the alphabet (drawn by a linear congruential generator,
; so that many share their first letters) go into a trie of nested tables
; keyed by single letters, each letter cut out of its word with MidStr and
; tested with HaveItem; a word's last node holds "$". Then 100,000 more
; words, of the first thirteen letters, are looked up, and the words found
; counted. Returns the nodes made plus the words found. R0 the letters, R1
; the seed, R2 nextrand, R3 word, R4 the root, R5 the nodes, R6 the words
; found, R7 MidStr, R8 HaveItem, R9-R11 the words, R12 the word, R13 the
; node, R14-R16 its letters, R17 the letter.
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
.function word                  ; word(kinds): upvalues nextrand, letters
.params 1
.upvalues 2
    LOADCONST 1, ""
    GETUPVAL 2, 0
    LOADNUM 3, 8
    CALL 2, 2, 2
    ADD 3, 2, #3
    LOADNUM 2, 0
    LOADNUM 4, 1
    JUMP t
b:  MOVE 5, 1
    GETUPVAL 6, 1
    GETUPVAL 7, 0
    MOVE 8, 0
    CALL 7, 2, 2
    GETTABLE 6, 6, 7
    CONCAT 1, 5, 6
t:  FORLOOP 2, b
    RETURN 1, 2
.end
    NEWTABLE 0, 0, 0            ; letters[i] = ByteChr(97 + i), i = 0 .. 12
    LOADCONST 5, #-1
    LOADNUM 6, 12
    LOADNUM 7, 1
    JUMP tl
bl: GETGLOBAL 8, "bytechr"
    ADD 9, 5, #97
    CALL 8, 2, 2
    SETTABLE 0, 5, 8
tl: FORLOOP 5, bl
    LOADNUM 1, 5
    CLOSURE 2, nextrand
    MOVE 0, 1
    CLOSURE 3, word
    MOVE 0, 2
    MOVE 0, 0
    NEWTABLE 4, 0, 0
    LOADNUM 5, 0
    LOADNUM 6, 0
    GETGLOBAL 7, "midstr"
    GETGLOBAL 8, "haveitem"
    LOADNUM 9, 0                ; 100,000 words in
    LOADCONST 10, #100000
    LOADNUM 11, 1
    JUMP tk
bk: MOVE 12, 3
    LOADNUM 13, 12
    CALL 12, 2, 2
    MOVE 13, 4
    LOADCONST 14, #-1
    GETGLOBAL 15, "strlen"
    MOVE 16, 12
    CALL 15, 2, 2
    SUB 15, 15, #1
    LOADNUM 16, 1
    JUMP ti
bi: MOVE 17, 7                  ; ch = MidStr(w, i, 1)
    MOVE 18, 12
    MOVE 19, 14
    LOADNUM 20, 1
    CALL 17, 4, 2
    MOVE 18, 8                  ; HaveItem(node, ch)
    MOVE 19, 13
    MOVE 20, 17
    CALL 18, 3, 2
    EQ 0, 18, #0
    JUMP have
    NEWTABLE 18, 0, 0
    SETTABLE 13, 17, 18
    ADD 5, 5, #1
    MOVE 13, 18
    JUMP ti
have: GETTABLE 13, 13, 17
ti: FORLOOP 14, bi
    SETTABLE 13, "$", #1
tk: FORLOOP 9, bk
    LOADNUM 9, 0                ; 100,000 words looked up
    LOADCONST 10, #100000
    LOADNUM 11, 1
    JUMP tf
bf: MOVE 12, 3
    LOADNUM 13, 13
    CALL 12, 2, 2
    MOVE 13, 4
    LOADCONST 14, #-1
    GETGLOBAL 15, "strlen"
    MOVE 16, 12
    CALL 15, 2, 2
    SUB 15, 15, #1
    LOADNUM 16, 1
    JUMP tw
bw: MOVE 17, 7
    MOVE 18, 12
    MOVE 19, 14
    LOADNUM 20, 1
    CALL 17, 4, 2
    MOVE 18, 8
    MOVE 19, 13
    MOVE 20, 17
    CALL 18, 3, 2
    EQ 1, 18, #0
    JUMP tf
    GETTABLE 13, 13, 17
tw: FORLOOP 14, bw
    MOVE 18, 8
    MOVE 19, 13
    LOADCONST 20, "$"
    CALL 18, 3, 2
    EQ 1, 18, #0
    JUMP tf
    ADD 6, 6, #1
tf: FORLOOP 9, bf
    ADD 5, 5, 6
    RETURN 5, 2

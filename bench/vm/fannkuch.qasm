; Permutations of a small array, as fannkuch.lua (the arrays from 0): for
; every permutation of 0..8 the first element k reverses the first k + 1
; until the first is 0. R0 perm, R1 perm1, R2 count, R3 most flips, R4
; checksum, R5 permutations so far, R6 r, R7 n, R8 flips, R9 k, R10 i,
; R11 j, R14 perm1[0]; R15-R17 the counted loops.
    LOADNUM 7, 9
    NEWTABLE 0, 26, 0
    NEWTABLE 1, 26, 0
    NEWTABLE 2, 26, 0
    LOADNUM 3, 0
    LOADNUM 4, 0
    LOADNUM 5, 0
    LOADCONST 15, #-1
    SUB 16, 7, #1
    LOADNUM 17, 1
    JUMP init_t
init_b: SETTABLE 1, 15, 15
init_t: FORLOOP 15, init_b
    MOVE 6, 7
cnt_t: EQ 1, 6, #1              ; while r ~= 1
    JUMP copy
    SUB 12, 6, #1
    SETTABLE 2, 12, 6           ; count[r - 1] = r
    MOVE 6, 12
    JUMP cnt_t
copy: LOADCONST 15, #-1
    SUB 16, 7, #1
    LOADNUM 17, 1
    JUMP copy_t
copy_b: GETTABLE 12, 1, 15
    SETTABLE 0, 15, 12
copy_t: FORLOOP 15, copy_b
    LOADNUM 8, 0
    GETTABLE 9, 0, #0
flip_t: EQ 1, 9, #0             ; while k ~= 0
    JUMP flipped
    LOADNUM 10, 0
    MOVE 11, 9
rev_t: LT 0, 10, 11             ; while i < j
    JUMP rev_done
    GETTABLE 12, 0, 10
    GETTABLE 13, 0, 11
    SETTABLE 0, 10, 13
    SETTABLE 0, 11, 12
    ADD 10, 10, #1
    SUB 11, 11, #1
    JUMP rev_t
rev_done: ADD 8, 8, #1
    GETTABLE 9, 0, #0
    JUMP flip_t
flipped: LT 0, 3, 8             ; a new most
    JUMP sign
    MOVE 3, 8
sign: MOD 12, 5, #2
    EQ 1, 12, #0
    JUMP even
    SUB 4, 4, 8
    JUMP nx_t
even: ADD 4, 4, 8
nx_t: EQ 1, 6, 7                ; r == n: every permutation was made
    JUMP done
    GETTABLE 14, 1, #0
    LOADCONST 15, #-1
    SUB 16, 6, #1
    LOADNUM 17, 1
    JUMP rot_t
rot_b: ADD 12, 15, #1
    GETTABLE 13, 1, 12
    SETTABLE 1, 15, 13
rot_t: FORLOOP 15, rot_b
    SETTABLE 1, 6, 14
    GETTABLE 12, 2, 6
    SUB 12, 12, #1
    SETTABLE 2, 6, 12
    LT 1, #0, 12                ; count[r] > 0: the next permutation is made
    JUMP brk
    ADD 6, 6, #1
    JUMP nx_t
brk: ADD 5, 5, #1
    JUMP cnt_t
done: MUL 12, 4, #100
    ADD 12, 12, 3
    RETURN 12, 2

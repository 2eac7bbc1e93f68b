-- Object dispatch in the style of the richards benchmark: a scheduler runs
-- six tasks (an idle task, a worker, two handlers, two devices) that pass
-- packets to each other; every task, control block and packet is an object
-- whose methods are found through its class (the metatable's __index) and
-- called as methods. The idle task runs COUNT times; it picks the device
-- to wake from a pseudo-random sequence. Returns queued packets * 100000 +
-- holds.
local COUNT = 300000
local ID_IDLE, ID_WORKER, ID_HANDLER_A, ID_HANDLER_B, ID_DEVICE_A, ID_DEVICE_B = 1, 2, 3, 4, 5, 6
local KIND_DEVICE, KIND_WORK = 0, 1
local DATA_SIZE = 4

local Packet = {}
Packet.__index = Packet
function Packet.new(link, id, kind)
  return setmetatable({next = link, id = id, kind = kind, a1 = 0,
                       a2 = {0, 0, 0, 0}}, Packet)
end
-- Appends the packet to the queue that starts at queue; returns its head.
function Packet:addTo(queue)
  self.next = false
  if not queue then return self end
  local peek = queue
  local nxt = peek.next
  while nxt do
    peek = nxt
    nxt = peek.next
  end
  peek.next = self
  return queue
end

local Tcb = {}
Tcb.__index = Tcb
function Tcb.new(link, id, priority, queue, task)
  return setmetatable({link = link, id = id, priority = priority, queue = queue, task = task,
                       pending = queue and true or false, waiting = true, held = false}, Tcb)
end
function Tcb:isHeldOrSuspended()
  return self.held or (self.waiting and not self.pending)
end
function Tcb:run()
  local packet = false
  if self.waiting and self.pending and not self.held then
    packet = self.queue
    self.queue = packet.next
    self.pending = self.queue and true or false
    self.waiting = false
  end
  return self.task:run(packet)
end
function Tcb:checkPriorityAdd(task, packet)
  if not self.queue then
    self.queue = packet
    self.pending = true
    if self.priority > task.priority then return self end
  else
    self.queue = packet:addTo(self.queue)
  end
  return task
end

local Scheduler = {}
Scheduler.__index = Scheduler
function Scheduler.new()
  return setmetatable({queueCount = 0, holdCount = 0, blocks = {}, list = false,
                       current = false, currentId = 0}, Scheduler)
end
function Scheduler:addTask(id, priority, queue, task)
  local tcb = Tcb.new(self.list, id, priority, queue, task)
  self.list = tcb
  self.current = tcb
  self.blocks[id] = tcb
end
function Scheduler:schedule()
  local tcb = self.list
  while tcb do
    if tcb:isHeldOrSuspended() then
      tcb = tcb.link
    else
      self.current = tcb
      self.currentId = tcb.id
      tcb = tcb:run()
    end
  end
end
function Scheduler:release(id)
  local tcb = self.blocks[id]
  tcb.held = false
  if tcb.priority > self.current.priority then return tcb end
  return self.current
end
function Scheduler:holdCurrent()
  self.holdCount = self.holdCount + 1
  self.current.held = true
  return self.current.link
end
function Scheduler:suspendCurrent()
  self.current.waiting = true
  return self.current
end
function Scheduler:queue(packet)
  local tcb = self.blocks[packet.id]
  self.queueCount = self.queueCount + 1
  packet.next = false
  packet.id = self.currentId
  return tcb:checkPriorityAdd(self.current, packet)
end

local IdleTask = {}
IdleTask.__index = IdleTask
function IdleTask.new(scheduler, seed, count)
  return setmetatable({scheduler = scheduler, seed = seed, count = count}, IdleTask)
end
function IdleTask:run(packet)
  self.count = self.count - 1
  if self.count == 0 then return self.scheduler:holdCurrent() end
  self.seed = (self.seed * 75 + 74) % 65537
  if self.seed % 2 == 0 then return self.scheduler:release(ID_DEVICE_A) end
  return self.scheduler:release(ID_DEVICE_B)
end

local DeviceTask = {}
DeviceTask.__index = DeviceTask
function DeviceTask.new(scheduler)
  return setmetatable({scheduler = scheduler, pending = false}, DeviceTask)
end
function DeviceTask:run(packet)
  if not packet then
    local v = self.pending
    if not v then return self.scheduler:suspendCurrent() end
    self.pending = false
    return self.scheduler:queue(v)
  end
  self.pending = packet
  return self.scheduler:holdCurrent()
end

local WorkerTask = {}
WorkerTask.__index = WorkerTask
function WorkerTask.new(scheduler)
  return setmetatable({scheduler = scheduler, destination = ID_HANDLER_A, count = 0}, WorkerTask)
end
function WorkerTask:run(packet)
  if not packet then return self.scheduler:suspendCurrent() end
  if self.destination == ID_HANDLER_A then
    self.destination = ID_HANDLER_B
  else
    self.destination = ID_HANDLER_A
  end
  packet.id = self.destination
  packet.a1 = 0
  local data = packet.a2
  for i = 1, DATA_SIZE do
    self.count = self.count + 1
    if self.count > 26 then self.count = 1 end
    data[i] = self.count
  end
  return self.scheduler:queue(packet)
end

local HandlerTask = {}
HandlerTask.__index = HandlerTask
function HandlerTask.new(scheduler)
  return setmetatable({scheduler = scheduler, work = false, devices = false}, HandlerTask)
end
function HandlerTask:run(packet)
  if packet then
    if packet.kind == KIND_WORK then
      self.work = packet:addTo(self.work)
    else
      self.devices = packet:addTo(self.devices)
    end
  end
  local work = self.work
  if work then
    local count = work.a1
    if count < DATA_SIZE then
      local device = self.devices
      if device then
        self.devices = device.next
        device.a1 = work.a2[count + 1]
        work.a1 = count + 1
        return self.scheduler:queue(device)
      end
    else
      self.work = work.next
      return self.scheduler:queue(work)
    end
  end
  return self.scheduler:suspendCurrent()
end

local s = Scheduler.new()
s:addTask(ID_IDLE, 0, false, IdleTask.new(s, 1, COUNT))
s.current.waiting = false
s.current.pending = false
local q = Packet.new(Packet.new(false, ID_WORKER, KIND_WORK), ID_WORKER, KIND_WORK)
s:addTask(ID_WORKER, 1000, q, WorkerTask.new(s))
q = Packet.new(Packet.new(Packet.new(false, ID_DEVICE_A, KIND_DEVICE), ID_DEVICE_A, KIND_DEVICE),
               ID_DEVICE_A, KIND_DEVICE)
s:addTask(ID_HANDLER_A, 2000, q, HandlerTask.new(s))
q = Packet.new(Packet.new(Packet.new(false, ID_DEVICE_B, KIND_DEVICE), ID_DEVICE_B, KIND_DEVICE),
               ID_DEVICE_B, KIND_DEVICE)
s:addTask(ID_HANDLER_B, 3000, q, HandlerTask.new(s))
s:addTask(ID_DEVICE_A, 4000, false, DeviceTask.new(s))
s:addTask(ID_DEVICE_B, 5000, false, DeviceTask.new(s))
s:schedule()
return s.queueCount * 100000 + s.holdCount

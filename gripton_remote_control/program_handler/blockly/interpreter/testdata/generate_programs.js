// Generates the JavaScript of Blockly programs with the real Blockly
// library, headless: one block per bound SDK function (value blocks with
// inputs ARG0..ARGn), plus a few helper blocks the editor would have. Writes
// {"<program>": "<code>", ...} to standard output.
'use strict';
const Blockly = require('blockly');
const {javascriptGenerator, Order} = require('blockly/javascript');

// name -> number of arguments, for every bound function.
const bound = {
  InitSDK: 1, DestroyComponents: 1, DestroySDK: 1, I2C_Init: 1, I2C_WriteBytes: 4, I2C_ReadBytes: 3,
  GPIO_Init: 3, PWM_Init: 3, PWM_SetFreq: 2, PWM_WriteRegBytes: 3, PWM_ReadRegBytes: 3, PWM_ResetPort: 2,
  PWM_ResetAll: 1, PWM_SetPortDutyCycle: 4, RGB_LED_Init: 5, RGB_LED_Flick: 5, RGB_LED_Stop: 1,
  RGB_LED_SinglePulse: 4, RGB_LED_FlashingWithFrequency: 5, RGB_LED_FlashingWithPause: 6, ServoDrive_Init: 3,
  ServoDrive_CustomInit: 6, ServoDrive_Turn: 4, ServoDrive_TurnByDutyCycle: 2, ServoDrive_TurnByPulse: 2,
  ServoDrive_MinStepRotate: 4, ServoDrive_TurnWithRelativeSpeed: 4, ServoDrive_Stop: 1, ServoDrive_Rotate: 4,
  ServoDrive_RotateWithRelativeSpeed: 4, ServoDrive_MidPosition: 1, Wait: 1, WaitActions: 1,
  DistanceSensor_Init: 4, DistanceSensor_Distance: 1, VoltageSensor_Init: 3, VoltageSensor_Voltage: 1,
  VoltageSensor_VoltageShunt: 1, VoltageSensor_Current: 1, VoltageSensor_Power: 1, VoltageSensor_ReadRegBytes: 3,
  VoltageSensor_WriteRegBytes: 3, RServoDrive_Init: 3, RServoDrive_CustomInit: 6, RServoDrive_GetState: 1,
  RServoDrive_Stop: 1, RServoDrive_RotateByPulse: 3, RServoDrive_RotateByPulseOverTime: 4,
  RServoDrive_RotateWithRelativeSpeed: 4, RServoDrive_RotateWithRelativeSpeedOverTime: 5,
};

for (const [name, n] of Object.entries(bound)) {
  Blockly.Blocks[name] = {
    init() {
      for (let i = 0; i < n; i++) this.appendValueInput('ARG' + i);
      this.setOutput(true);
      this.setInputsInline(true);
    },
  };
  javascriptGenerator.forBlock[name] = (block, gen) => {
    const args = [];
    for (let i = 0; i < n; i++) args.push(gen.valueToCode(block, 'ARG' + i, Order.NONE) || 'undefined');
    return [`${name}(${args.join(', ')})`, Order.FUNCTION_CALL];
  };
}

// The result record of a block call: its Data.
Blockly.Blocks.result_data = {init() { this.appendValueInput('VALUE'); this.setOutput(true); }};
javascriptGenerator.forBlock.result_data = (block, gen) =>
  [`${gen.valueToCode(block, 'VALUE', Order.MEMBER) || 'undefined'}.Data`, Order.MEMBER];
// Notes a call's outcome in the program's messages: "<block>: <Error>".
Blockly.Blocks.record_call = {
  init() { this.appendValueInput('VALUE'); this.setPreviousStatement(true); this.setNextStatement(true); },
};
javascriptGenerator.forBlock.record_call = (block, gen) => {
  const inner = block.getInputTargetBlock('VALUE');
  const value = gen.valueToCode(block, 'VALUE', Order.NONE) || 'undefined';
  const label = !inner ? '' : inner.type === 'variables_get' ? inner.getField('VAR').getText() : inner.type;
  return `results.messages.push('${label}: ' + (${value}).Error);\n`;
};
// One component of a list: {id, type, descriptor}.
Blockly.Blocks.component = {
  init() { this.appendValueInput('DESC'); this.appendDummyInput().appendField(new Blockly.FieldTextInput(''), 'TYPE'); this.setOutput(true); },
};
javascriptGenerator.forBlock.component = (block, gen) => {
  const d = gen.valueToCode(block, 'DESC', Order.NONE) || '0';
  return [`{id: ${d}, type: ${gen.quote_(block.getFieldValue('TYPE'))}, descriptor: ${d}}`, Order.ATOMIC];
};
Blockly.Blocks.json_text = {init() { this.appendValueInput('VALUE'); this.setOutput(true); }};
javascriptGenerator.forBlock.json_text = (block, gen) =>
  [`JSON.stringify(${gen.valueToCode(block, 'VALUE', Order.NONE) || 'null'})`, Order.FUNCTION_CALL];
// The end of every program: the JSON of the result record.
Blockly.Blocks.return_results = {init() { this.setPreviousStatement(true); }};
javascriptGenerator.forBlock.return_results = () => 'return JSON.stringify(results);\n';

// ---- workspace builders ----
const num = (n) => ({block: {type: 'math_number', fields: {NUM: n}}});
const txt = (s) => ({block: {type: 'text', fields: {TEXT: s}}});
const bool = (b) => ({block: {type: 'logic_boolean', fields: {BOOL: b ? 'TRUE' : 'FALSE'}}});
const get = (v) => ({block: {type: 'variables_get', fields: {VAR: {id: v}}}});
const call = (fn, ...args) => {
  if (!(fn in bound) || bound[fn] !== args.length) throw new Error(`bad call ${fn}`);
  return {block: {type: fn, inputs: Object.fromEntries(args.map((a, i) => ['ARG' + i, a]))}};
};
const data = (value) => ({block: {type: 'result_data', inputs: {VALUE: value}}});
const list = (...components) => ({
  block: {
    type: 'json_text',
    inputs: {
      VALUE: {
        block: {
          type: 'lists_create_with',
          extraState: {itemCount: components.length},
          inputs: Object.fromEntries(components.map(([v, type], i) => [
            'ADD' + i, {block: {type: 'component', fields: {TYPE: type}, inputs: {DESC: dget(v)}}}])),
        },
      },
    },
  },
});
const set = (v, value) => ({type: 'variables_set', fields: {VAR: {id: v}}, inputs: {VALUE: value}});
// Keeps a creating block's whole result in `v` and records it; dget(v) is its Data.
const init = (v, value) => [set(v, value), record(get(v))];
const dget = (v) => data(get(v));
const record = (value) => ({type: 'record_call', inputs: {VALUE: value}});
const repeat = (times, body) => ({type: 'controls_repeat_ext', inputs: {TIMES: num(times), DO: {block: chain(body)}}});

function chain(statements) {
  let head = null;
  for (let i = statements.length - 1; i >= 0; i--) {
    const s = {...statements[i]};
    if (head) s.next = {block: head};
    head = s;
  }
  return head;
}

function generate(variables, statements) {
  const ws = new Blockly.Workspace();
  Blockly.serialization.workspaces.load({
    blocks: {languageVersion: 0, blocks: [{...chain([...statements, {type: 'return_results'}]), x: 0, y: 0}]},
    variables: variables.map((v) => ({name: v, id: v})),
  }, ws);
  return javascriptGenerator.workspaceToCode(ws);
}

const hardware = [
  record(call('InitSDK', num(1))),
  ...init('adapter', call('I2C_Init', txt('ch341'))),
  ...init('pwm', call('PWM_Init', dget('adapter'), txt('pca9685'), num(64))),
  record(call('PWM_SetFreq', dget('pwm'), num(50))),
];

const programs = {
  // Moves the servo on port 0 by 30 degrees and waits for it.
  move_servo: generate(['adapter', 'pwm', 'servo'], [
    ...hardware,
    ...init('servo', call('ServoDrive_Init', dget('pwm'), txt('mg90s'), num(0))),
    record(call('ServoDrive_Turn', dget('servo'), num(30), bool(false), num(60))),
  ]),
  // Every block once (asynchronous effects are stopped before the waits).
  every_block: generate(['adapter', 'pwm', 'gpio', 'dist', 'volt', 'servo', 'servo2', 'rservo', 'rservo2', 'led'], [
    ...hardware,
    record(call('I2C_ReadBytes', dget('adapter'), num(68), num(2))),
    record(call('I2C_WriteBytes', dget('adapter'), num(68), txt('[0]'), num(1))),
    record(call('PWM_WriteRegBytes', dget('pwm'), num(66), txt('[0,0,0,0]'))),
    record(call('PWM_ReadRegBytes', dget('pwm'), num(66), num(4))),
    record(call('PWM_SetPortDutyCycle', dget('pwm'), num(15), num(0), num(2048))),
    record(call('PWM_ResetPort', dget('pwm'), num(15))),
    record(call('PWM_ResetAll', dget('pwm'))),
    ...init('gpio', call('GPIO_Init', dget('adapter'), txt('pcf8574t'), num(39))),
    ...init('dist', call('DistanceSensor_Init', dget('gpio'), txt('hc_sr04'), num(0), num(1))),
    record(call('DistanceSensor_Distance', dget('dist'))),
    ...init('volt', call('VoltageSensor_Init', dget('adapter'), txt('ina219'), num(65))),
    record(call('VoltageSensor_Voltage', dget('volt'))),
    record(call('VoltageSensor_VoltageShunt', dget('volt'))),
    record(call('VoltageSensor_Current', dget('volt'))),
    record(call('VoltageSensor_Power', dget('volt'))),
    record(call('VoltageSensor_ReadRegBytes', dget('volt'), num(2), num(2))),
    record(call('VoltageSensor_WriteRegBytes', dget('volt'), num(5), txt('[0,0]'))),
    ...init('servo', call('ServoDrive_Init', dget('pwm'), txt('mg90s'), num(0))),
    ...init('servo2', call('ServoDrive_CustomInit', dget('pwm'), num(1), num(2500), num(500), num(60), num(180))),
    repeat(2, [record(call('ServoDrive_Turn', dget('servo'), num(10), bool(false), num(60)))]),
    record(call('ServoDrive_TurnWithRelativeSpeed', dget('servo'), num(-10), num(50), bool(false))),
    record(call('ServoDrive_Rotate', dget('servo2'), num(0), bool(true), num(60))),
    record(call('ServoDrive_Stop', dget('servo2'))),
    record(call('ServoDrive_RotateWithRelativeSpeed', dget('servo2'), num(1), bool(true), num(50))),
    record(call('ServoDrive_Stop', dget('servo2'))),
    record(call('ServoDrive_MinStepRotate', dget('servo'), num(0), num(60), bool(false))),
    record(call('ServoDrive_TurnByDutyCycle', dget('servo'), num(300))),
    record(call('ServoDrive_TurnByPulse', dget('servo'), num(1500))),
    record(call('ServoDrive_MidPosition', dget('servo'))),
    ...init('rservo', call('RServoDrive_Init', dget('pwm'), txt('mg996r'), num(2))),
    ...init('rservo2', call('RServoDrive_CustomInit', dget('pwm'), num(3), num(1000), num(1400), num(1600), num(2000))),
    record(call('RServoDrive_RotateByPulse', dget('rservo'), num(1600), bool(true))),
    record(call('RServoDrive_GetState', dget('rservo'))),
    record(call('RServoDrive_Stop', dget('rservo'))),
    record(call('RServoDrive_RotateByPulseOverTime', dget('rservo'), num(1600), num(100), bool(true))),
    record(call('RServoDrive_RotateWithRelativeSpeed', dget('rservo2'), num(0), num(50), bool(true))),
    record(call('RServoDrive_RotateWithRelativeSpeedOverTime', dget('rservo2'), num(1), num(50), num(100), bool(true))),
    record(call('RServoDrive_Stop', dget('rservo'))),
    record(call('RServoDrive_Stop', dget('rservo2'))),
    ...init('led', call('RGB_LED_Init', dget('pwm'), txt('ky016'), num(4), num(5), num(6))),
    record(call('RGB_LED_SinglePulse', dget('led'), txt('#00FF00'), num(50), bool(false))),
    record(call('RGB_LED_Flick', dget('led'), txt('#FF8000'), num(100), num(1), bool(false))),
    record(call('RGB_LED_FlashingWithFrequency', dget('led'), txt('#0000FF'), num(10), num(1), bool(false))),
    record(call('RGB_LED_FlashingWithPause', dget('led'), txt('#FF0000'), num(1), num(50), num(50), bool(true))),
    record(call('RGB_LED_Stop', dget('led'))),
    record(call('Wait', num(10))),
    record(call('WaitActions', list(['servo', 'ServoDrive_Init'], ['rservo', 'RServoDrive_Init'], ['led', 'RGB_LED_Init']))),
    record(call('DestroyComponents', list(['servo2', 'ServoDrive_Init'], ['rservo2', 'RServoDrive_Init']))),
    record(call('DestroySDK', txt('[]'))),
  ]),
  // A continuous-rotation servo on port 8 turning, then a long wait: ended
  // only by a stop or a time limit.
  rotate_and_wait: generate(['adapter', 'pwm', 'rservo'], [
    ...hardware,
    ...init('rservo', call('RServoDrive_Init', dget('pwm'), txt('mg996r'), num(8))),
    record(call('RServoDrive_RotateByPulse', dget('rservo'), num(1800), bool(false))),
    record(call('Wait', num(600000))),
  ]),
  // The same servo set turning in the background, a second to let it turn,
  // then a failure of the program itself: a block reads a variable that was
  // never set.
  rotate_then_fail: generate(['adapter', 'pwm', 'rservo', 'never_set'], [
    ...hardware,
    ...init('rservo', call('RServoDrive_Init', dget('pwm'), txt('mg996r'), num(8))),
    record(call('RServoDrive_RotateByPulse', dget('rservo'), num(1800), bool(true))),
    record(call('Wait', num(1000))),
    record(call('RServoDrive_Stop', dget('never_set'))),
  ]),
  // Never ends by itself.
  endless: generate([], [{type: 'controls_whileUntil', fields: {MODE: 'WHILE'}, inputs: {BOOL: bool(true)}}]),
};

const used = new Set();
for (const code of Object.values(programs)) for (const fn of Object.keys(bound)) if (code.includes(fn + '(')) used.add(fn);
const missing = Object.keys(bound).filter((fn) => !used.has(fn));
if (missing.length) throw new Error('blocks never used: ' + missing.join(', '));
process.stdout.write(JSON.stringify(programs));

// Checks the client's livekit.proto against the npm @livekit/protocol package:
// every message, field (name, number, type, label, oneof) and enum value the
// client declares must be LiveKit's published one.
// Usage: node livekit_proto_schema_test.js <descriptor set file>
'use strict';
const fs = require('fs');
const lk = require('@livekit/protocol');
const { FileDescriptorSet, FieldDescriptorProto_Type: FT, FieldDescriptorProto_Label: FL, proto3 } =
  require('@bufbuild/protobuf');

const set = FileDescriptorSet.fromBinary(fs.readFileSync(process.argv[2]));
const problems = [];
const scalarOf = { [FT.DOUBLE]: 1, [FT.FLOAT]: 2, [FT.INT64]: 3, [FT.UINT64]: 4, [FT.INT32]: 5, [FT.FIXED64]: 6,
  [FT.FIXED32]: 7, [FT.BOOL]: 8, [FT.STRING]: 9, [FT.BYTES]: 12, [FT.UINT32]: 13, [FT.SFIXED32]: 15,
  [FT.SFIXED64]: 16, [FT.SINT32]: 17, [FT.SINT64]: 18 };
let checked = 0;

function checkEnum(ours, theirs, where) {
  const values = new Map(theirs.values.map(v => [v.name, v.no]));
  for (const v of ours.value) {
    if (values.get(v.name) !== v.number) problems.push(`${where}.${v.name} = ${v.number}: published as ${values.get(v.name)}`);
    checked++;
  }
}

function checkMessage(msg, prefix) {
  const full = prefix + msg.name;
  const name = full.replace(/^livekit\./, '');
  const T = name.split('.').reduce((o, k) => (o ? o[k] : undefined), lk);
  if (!T || T.typeName !== full) { problems.push(`message ${full} is not published`); return; }
  const fields = new Map(T.fields.list().map(f => [f.no, f]));
  const mapEntries = new Map(msg.nestedType.filter(n => n.options && n.options.mapEntry).map(n => [n.name, n]));
  for (const f of msg.field) {
    const where = `${full}.${f.name} = ${f.number}`;
    const t = fields.get(f.number);
    checked++;
    if (!t) { problems.push(`${where}: no published field with that number`); continue; }
    if (t.name !== f.name) { problems.push(`${where}: published as ${t.name}`); continue; }
    const typeName = (f.typeName || '').replace(/^\./, '');
    const entry = typeName && mapEntries.get(typeName.split('.').pop());
    if (entry) {
      if (t.kind !== 'map' || t.K !== scalarOf[entry.field[0].type] || t.V.kind !== 'scalar' ||
          t.V.T !== scalarOf[entry.field[1].type]) problems.push(`${where}: map types differ`);
      continue;
    }
    const repeated = f.label === FL.REPEATED;
    if (!!t.repeated !== repeated) problems.push(`${where}: repeated differs`);
    const oneof = f.oneofIndex !== undefined && !f.proto3Optional ? msg.oneofDecl[f.oneofIndex].name : undefined;
    if ((t.oneof ? t.oneof.name : undefined) !== oneof) problems.push(`${where}: oneof differs`);
    if (f.type === FT.MESSAGE) {
      if (t.kind !== 'message' || t.T.typeName !== typeName) problems.push(`${where}: message type differs`);
    } else if (f.type === FT.ENUM) {
      if (t.kind !== 'enum' || t.T.typeName !== typeName) problems.push(`${where}: enum type differs`);
    } else if (t.kind !== 'scalar' || t.T !== scalarOf[f.type]) {
      problems.push(`${where}: scalar type differs`);
    }
  }
  for (const e of msg.enumType) {
    const et = T.fields.list().map(f => f.kind === 'enum' ? f.T : null).find(x => x && x.typeName === `${full}.${e.name}`);
    if (!et) { problems.push(`enum ${full}.${e.name} is not used by the published message`); continue; }
    checkEnum(e, et, `${full}.${e.name}`);
  }
  for (const n of msg.nestedType) if (!(n.options && n.options.mapEntry)) checkMessage(n, full + '.');
}

for (const file of set.file) {
  if (file.package !== 'livekit') { problems.push(`${file.name}: package ${file.package}`); continue; }
  for (const m of file.messageType) checkMessage(m, 'livekit.');
  for (const e of file.enumType) {
    const T = lk[e.name];
    if (!T) { problems.push(`enum livekit.${e.name} is not published`); continue; }
    checkEnum(e, proto3.getEnumType(T), `livekit.${e.name}`);
  }
}
if (checked < 100) problems.push(`only ${checked} names checked`);
for (const p of problems) console.error(p);
console.log(`${checked} names checked, ${problems.length} problems`);
process.exit(problems.length ? 1 : 0);

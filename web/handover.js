// Handover file format: a placeholder until the format is built.
export const Handover = {
  toMarkdown() {
    throw new Error('handover export not built yet');
  },
  parse() {
    throw new Error('handover import not built yet');
  },
};

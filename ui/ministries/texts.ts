// The words of the ministries screens and their dialogs, in one place so the
// screens and their tests read the same sentences.

export const MINISTRY_TEXTS = {
  heading: "Ministérios",
  subtitle: "Organize por departamento ou ministério",
  newButton: "Novo",
  empty: "Nenhum ministério ainda",
  createFirst: "Criar primeiro ministério",

  createHeading: "Novo ministério",
  nameLabel: "Nome",
  namePlaceholder: "Ex: Ministério Infantil",
  colorLabel: "Cor",
  cancel: "Cancelar",
  create: "Criar",
  save: "Salvar",
  remove: "Excluir",
  edit: "Editar",

  notFound: "Ministério não encontrado.",
  back: "Voltar",
  backToList: "Ministérios",
  emptySongs: "Nenhuma música neste ministério ainda",

  editHeading: "Editar ministério",
  deleteHeading: "Excluir ministério?",
  deleteWarning: "Esta ação não pode ser desfeita",
  deleteBefore: "O ministério ",
  deleteAfter: " será excluído. As músicas não serão apagadas.",
  somethingWrong: "Algo deu errado. Tente novamente.",

  // A cache that cannot be read (not in the flows' own texts).
  readFailed: "Não foi possível ler os ministérios deste computador.",
  readDetailFailed: "Não foi possível ler este ministério deste computador.",
  retry: "Tentar de novo",
} as const;

/** Names of the six colours, for the swatches' accessible labels. */
export const COLOR_NAMES: Record<string, string> = {
  blue: "Azul",
  green: "Verde",
  violet: "Violeta",
  orange: "Laranja",
  pink: "Rosa",
  cyan: "Ciano",
};
